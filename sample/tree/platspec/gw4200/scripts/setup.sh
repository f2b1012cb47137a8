#!/bin/sh
# Platform set-up for gw4200.
echo gw4200 > /run/quibor_platform
