"""Job library of the job runner stand-in."""
