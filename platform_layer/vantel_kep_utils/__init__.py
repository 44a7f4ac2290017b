"""Stand-in for the platform's job runner: job base, table reader, parameter reader, launcher."""
