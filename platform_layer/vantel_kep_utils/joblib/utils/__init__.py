"""Helpers the jobs use: table reading, parameter reading, constants."""
