// Translation unit that carries the shared precompiled torch header.
#include "kd/torch_pch.h"
