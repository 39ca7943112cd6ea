#!/bin/sh
# Runs a command with a /dev/shm of its own: an empty tmpfs in a mount namespace of its own (and
# a user namespace, so that no privilege is needed), gone with the command. Named objects made
# inside are seen only inside, and nothing outside can remove them.
#   own_shm.sh COMMAND [ARG...]
exec unshare --user --map-root-user --mount \
  sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' own_shm "$@"
