#!/bin/sh
# Fails unless libzel.so exports only zel_ functions, each of them declared in zel.h, and at
# least the process-wide functions.
# usage: check_exports.sh <libzel.so> <zel.h>
set -eu
lib=$1
header=$2
symbols=$(nm -D --defined-only "$lib" | awk '{print $NF}')
[ -n "$symbols" ] || { echo "no exported symbols in $lib"; exit 1; }
status=0
for s in $symbols; do
  case $s in
    zel_*)
      grep -Eq "[ *]$s\(" "$header" || { echo "exported but not declared in zel.h: $s"; status=1; } ;;
    *) echo "exported symbol without the zel_ prefix: $s"; status=1 ;;
  esac
done
for required in zel_get_sdk_version zel_get_compatible_model_version zel_set_sdk_wrapper_id; do
  echo "$symbols" | grep -qx "$required" || { echo "missing export: $required"; status=1; }
done
[ $status -eq 0 ] && echo "exports: $(echo "$symbols" | wc -l) zel_ symbols"
exit $status
