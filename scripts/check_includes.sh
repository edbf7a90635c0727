#!/usr/bin/env bash
# The system headers each folder of src/ may include. Operating-system calls
# beyond POSIX live in src/platform/linux/ only; everywhere else the code sees
# the C and C++ standard libraries, POSIX and the libraries the program is
# built on. Prints every include that breaks the rule as file:line and header
# and exits 1 then; run from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."

# Allowed in every folder: the C++ standard headers (bare names such as
# <vector>, <cstdint>), the C standard and POSIX headers, the compiler's C++
# runtime, and the chosen libraries' headers.
allowed_everywhere=(
  # C standard and POSIX.1-2017.
  aio.h arpa/inet.h assert.h complex.h cpio.h ctype.h dirent.h dlfcn.h errno.h fcntl.h fenv.h float.h fmtmsg.h
  fnmatch.h ftw.h glob.h grp.h iconv.h inttypes.h iso646.h langinfo.h libgen.h limits.h locale.h math.h monetary.h
  mqueue.h ndbm.h net/if.h netdb.h netinet/in.h netinet/tcp.h nl_types.h poll.h pthread.h pwd.h regex.h sched.h
  search.h semaphore.h setjmp.h signal.h spawn.h stdalign.h stdarg.h stdbool.h stddef.h stdint.h stdio.h stdlib.h
  stdnoreturn.h string.h strings.h sys/ipc.h sys/mman.h sys/msg.h sys/resource.h sys/select.h sys/sem.h sys/shm.h
  sys/socket.h sys/stat.h sys/statvfs.h sys/time.h sys/times.h sys/types.h sys/uio.h sys/un.h sys/utsname.h
  sys/wait.h syslog.h tar.h termios.h tgmath.h time.h uchar.h ulimit.h unistd.h utime.h utmpx.h wchar.h wctype.h
  wordexp.h
  # The compiler's C++ runtime (demangling).
  cxxabi.h
  # Boost (Asio, Beast, JSON, URL), SQLite, c-ares, OpenSSL, zlib, libzip,
  # libharu.
  'boost/*' sqlite3.h ares.h 'ares_*.h' 'openssl/*' zlib.h zip.h hpdf.h
)

# Allowed besides those, per folder (a folder's entry holds for the folders
# below it as well; an entry may name one file).
declare -A allowed_in=(
  # Linux: rtnetlink, nl80211 and libnl, sd-bus, eventfd and epoll, glibc's
  # allocator, GTK with AppIndicator and Xlib (the tray module).
  [src/platform/linux]="linux/* netlink/* systemd/* sys/eventfd.h sys/epoll.h sys/signalfd.h sys/timerfd.h
    sys/prctl.h sys/ioctl.h sys/file.h malloc.h net/if_arp.h ifaddrs.h gtk/* gdk/* glib.h glib/* glib-object.h
    gio/* libayatana-appindicator/* X11/*"
)

allowed() {
  local file=$1 header=$2 pattern folder
  # Bare names are the C++ standard library's.
  [[ $header =~ ^[a-z_0-9]+$ ]] && return 0
  for pattern in "${allowed_everywhere[@]}"; do
    # shellcheck disable=SC2053  # the pattern is a glob on purpose
    [[ $header == $pattern ]] && return 0
  done
  for folder in "${!allowed_in[@]}"; do
    [[ $file == "$folder" || $file == "$folder"/* ]] || continue
    for pattern in ${allowed_in[$folder]}; do
      # shellcheck disable=SC2053
      [[ $header == $pattern ]] && return 0
    done
  done
  return 1
}

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]+)[>"]'
files=0
broken=0
while IFS= read -r -d '' file; do
  files=$((files + 1))
  line_no=0
  while IFS= read -r line; do
    line_no=$((line_no + 1))
    [[ $line =~ $include_re ]] || continue
    header=${BASH_REMATCH[2]}
    if [[ ${BASH_REMATCH[1]} == '"' ]]; then
      # Our own headers: only the platform layer sees a system's folder.
      if [[ $header == platform/linux/* && $file != src/platform/* ]]; then
        echo "$file:$line_no: \"$header\": only src/platform/ includes the Linux layer"
        broken=$((broken + 1))
      fi
      continue
    fi
    if ! allowed "$file" "$header"; then
      echo "$file:$line_no: <$header> is not allowed in ${file%/*}/"
      broken=$((broken + 1))
    fi
  done <"$file"
done < <(find src -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' \) -print0 | sort -z)

if [ "$broken" -ne 0 ]; then
  echo "check_includes: $broken includes break the folder rule (table in scripts/check_includes.sh)"
  exit 1
fi
echo "check_includes: $files files, every include allowed"
