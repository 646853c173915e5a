// Precompiled once for every module that uses tensors.
#pragma once
#include <torch/extension.h>
