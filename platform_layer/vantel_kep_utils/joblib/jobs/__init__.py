"""Job bases."""
