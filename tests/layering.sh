#!/usr/bin/env bash
# The source folders are floors: a file may include headers of its own floor and of the floors
# below, never of one above.  src/http must not reach the TLS transport's own header either.
#
# Inside a folder, docs/ARCHITECTURE.md ranks the rooms ("Inside `src/<folder>/`, from the
# bottom"): a room may include and call only rooms of a lower item, never one of its own item nor
# a higher one.  An item's number is the rank of every room it names as `x.cpp`, `x.h` or `x.*`
# (x_posix / x_win files belong to room x).  Includes are read from the sources; calls from the
# library's object files, when they (or the build directory) are given as arguments (ctest
# passes them): an undefined
# symbol of one room that another room defines is a call into that room.
set -euo pipefail

# Objects come as arguments (a CMake list of them counts as its items), or as a build directory.
objects=()
for arg in "$@"; do
  IFS=';' read -ra parts <<<"$arg"
  for part in "${parts[@]}"; do
    if [ -d "$part" ]; then
      while IFS= read -r object; do objects+=("$(realpath "$object")"); done < <(find "$part" -path '*portico_objects.dir/src/*' \( -name '*.o' -o -name '*.obj' \))
    elif [ -f "$part" ]; then
      objects+=("$(realpath "$part")")
    else
      echo "no object file $part" >&2
      exit 1
    fi
  done
done
cd "$PORTICO_SOURCE_DIR/src"

floor() {
  case $1 in
    base | platform) echo 1 ;;
    transport) echo 2 ;;
    http) echo 3 ;;
    server) echo 4 ;;
    *) echo "unknown folder src/$1: give it a floor here" >&2; exit 1 ;;
  esac
}

bad=0
for file in */*; do
  own=${file%%/*}
  own_floor=$(floor "$own")
  while IFS= read -r line; do
    target=${line#*\"}
    target=${target%%\"*}
    folder=${target%%/*}
    [ "$folder" = "$target" ] && continue  # portico.h and other headers outside src/
    if [ "$(floor "$folder")" -gt "$own_floor" ]; then
      echo "$file includes $target: src/$folder is above src/$own"
      bad=1
    fi
    if [ "$own" = http ] && [ "$target" = transport/tls.h ]; then
      echo "$file includes $target: HTTP works through the transport table, not TLS itself"
      bad=1
    fi
  done < <(grep '^#include "' "$file" || true)
done
[ $bad = 0 ] && echo "every include looks down or across"

# The room of a source or header file name: its stem without a platform suffix.
room_of() {
  local name=${1##*/}
  name=${name%.*}
  name=${name%_posix}
  name=${name%_win}
  echo "$name"
}

# Prints "room rank" for every room of the folder's list, or nothing when the list is not written.
ranks_of() {
  awk -v head="Inside \`src/$1/\`, from the bottom" '
    index($0, head) == 1 { inside = 1; next }
    !inside { next }
    /^[0-9]+\. / { item = $1 + 0 }
    item && /^$/ { blank++ }
    item && blank && /^[^ 0-9]/ { exit }
    item && !/^$/ {
      line = $0
      while (match(line, /`[A-Za-z0-9_]+\.(cpp|h|\*)`/)) {
        name = substr(line, RSTART + 1, RLENGTH - 2)
        sub(/\.[^.]*$/, "", name)
        sub(/_(posix|win)$/, "", name)
        print name, item
        line = substr(line, RSTART + RLENGTH)
      }
    }' "$PORTICO_SOURCE_DIR/docs/ARCHITECTURE.md" | sort -u
}

for folder in http transport; do
  declare -A rank=()
  while read -r name item; do
    if [ -n "${rank[$name]:-}" ] && [ "${rank[$name]}" != "$item" ]; then
      echo "src/$folder: $name is named in items ${rank[$name]} and $item"
      bad=1
    fi
    rank[$name]=$item
  done < <(ranks_of "$folder")
  if [ ${#rank[@]} = 0 ]; then
    echo "src/$folder: ARCHITECTURE.md ranks no rooms of this folder yet; its order is not checked"
    unset rank
    continue
  fi
  folder_bad=0
  for file in "$folder"/*; do
    own=$(room_of "$file")
    if [ -z "${rank[$own]:-}" ]; then
      echo "$file is in no item of the src/$folder list in ARCHITECTURE.md"
      folder_bad=1
      continue
    fi
    while IFS= read -r line; do
      target=${line#*\"}
      target=${target%%\"*}
      [ "${target%%/*}" = "$folder" ] || continue
      other=$(room_of "$target")
      [ "$other" = "$own" ] && continue
      if [ -z "${rank[$other]:-}" ]; then
        continue  # reported as a file in no item
      elif [ "${rank[$other]}" -gt "${rank[$own]}" ]; then
        echo "$file includes $target: $other (item ${rank[$other]}) is above $own (item ${rank[$own]})"
        folder_bad=1
      fi
    done < <(grep '^#include "' "$file" || true)
  done

  # Calls, from the objects of this folder: which room defines each global symbol, then who uses it.
  mine=()
  for object in "${objects[@]}"; do
    case $object in */src/$folder/*) mine+=("$object") ;; esac
  done
  if [ ${#mine[@]} -gt 0 ]; then
    declare -A home=()
    for object in "${mine[@]}"; do
      own=$(room_of "${object%.o*}")
      defined=$(nm --defined-only -g "$object")
      while read -r symbol; do home[$symbol]=$own; done < <(awk '$2 ~ /^[TDBR]$/ { print $3 }' <<<"$defined")
    done
    for object in "${mine[@]}"; do
      own=$(room_of "${object%.o*}")
      [ -n "${rank[$own]:-}" ] || continue
      undefined=$(nm -u "$object")
      while read -r symbol; do
        other=${home[$symbol]:-}
        [ -n "$other" ] && [ "$other" != "$own" ] && [ -n "${rank[$other]:-}" ] || continue
        if [ "${rank[$other]}" -ge "${rank[$own]}" ]; then
          where=above
          [ "${rank[$other]}" = "${rank[$own]}" ] && where="beside (the same item)"
          echo "src/$folder/$own calls $(echo "$symbol" | c++filt) of $other: item ${rank[$other]} is $where item ${rank[$own]}"
          folder_bad=1
        fi
      done < <(awk '{ print $2 }' <<<"$undefined" | sort -u)
    done
    unset home
  else
    echo "src/$folder: no objects given; its calls are not checked"
  fi
  [ $folder_bad = 0 ] && echo "src/$folder keeps the order of its list"
  [ $folder_bad = 0 ] || bad=1
  unset rank
done
exit $bad
