#!/bin/bash
# Runs a command in the sandbox of the tests (tests/sandbox.sh): a private
# mount namespace of its own with CASE_DIR/boot over /boot, CASE_DIR/etc over
# /etc and an empty tmpfs over /run (holding a copy of CASE_DIR/run, if there
# is one), so that a benchmark never reads or writes the machine's own boot
# files, nor takes the machine's running init for the board's.
#   ns.sh CASE_DIR COMMAND [ARG...]
set -euo pipefail
source "$(dirname "$0")/../tests/sandbox.sh"
sandbox_run --status 1 "$@"
