#!/bin/bash
# Runs PROGRAM OPTION... for help2man, joining a usage line that continues on
# indented lines into one: help2man reads only "or:" lines as more of the
# usage and would put the rest into the description.
set -o pipefail
program=$1
shift
"$program" "$@" | sed '/^Usage:/{:more;N;s/\n  *\[/ [/;t more}'
