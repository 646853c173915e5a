"""Training-run support: checkpoint files."""
