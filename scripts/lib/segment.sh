# The dispenser-state segment of a throwaway station. The agent and the server keep their segment for the
# next start, as on a station, so whoever made the key file's folder removes the segment with it. Source
# this file, then:
#   segment_remove KEYFILE   removes the segment keyed on KEYFILE once no process has it attached (waiting a
#                            moment for processes that were just killed); nothing when there is none
# Call it while KEYFILE is there: its key is ftok's of the file with the project byte 'M', the low byte of
# the file's device and the low 16 bits of its inode, and a new file would have another.

segment_key() {
  local ids
  ids=$(stat -c '%d %i' "$1" 2>/dev/null) || return 1
  printf '0x%08x\n' $(( (0x4d << 24) | ((${ids% *} & 0xff) << 16) | (${ids#* } & 0xffff) ))
}

segment_remove() {
  local key line i
  key=$(segment_key "$1") || return 0
  for (( i = 0; i < 30; i++ )); do
    # ipcs -m: key, shmid, owner, perms, bytes, nattch, status
    line=$(ipcs -m 2>/dev/null | awk -v k="$key" '$1 == k && !n++ { print $2, $6 }') || true
    [ -n "$line" ] || return 0
    if [ "${line#* }" = 0 ]; then
      ipcrm -m "${line% *}" 2>/dev/null || echo "segment: the segment of $1 ($key) could not be removed; left as it is"
      return 0
    fi
    sleep 0.1
  done
  echo "segment: the segment of $1 ($key) is still attached; left as it is"
}
