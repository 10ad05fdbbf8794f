// usage -- what the daemon answers to --help and --version: what it does,
// every setting with this build's default, its files and its man page.
#pragma once

// When an argument is exactly "--help" or "--version", answers the first of
// them on the command line on standard output and returns 1 (the caller
// exits with status 0 before it reads a setting or opens anything); else 0.
int answer_help_or_version(int argc, char **argv);
