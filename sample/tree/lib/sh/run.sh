#!/bin/sh
# Run a program of the application with its environment.
prog=$1; shift
export LD_LIBRARY_PATH=/opt/quibor_app/lib
exec "/opt/quibor_app/libexec/$prog" "$@"
