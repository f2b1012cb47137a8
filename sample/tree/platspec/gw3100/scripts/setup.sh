#!/bin/sh
# Platform set-up for gw3100.
echo gw3100 > /run/quibor_platform
