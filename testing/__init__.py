"""Test, benchmark and reliability support shared across the repository; not part of the package."""
