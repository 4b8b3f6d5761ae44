#!/usr/bin/env bash
# A key that goes to another page while the reader reads a large page ahead, under Xvfb as a
# user would press it. A cbz of six pages whose page 2 is a grey progressive arithmetic JPEG
# claiming 23168x23168 (a DC scan and 30 AC first scans, made from 64x64 busy blocks: its data
# decode busy until a value overflows, seconds of work), and the same with 500,000 zero bytes after each scan's data (15.5 MB, 15 KB
# deflated; a page of many seconds whatever becomes of data that run out busy). The reader
# opens the book on page 1; End goes 0.2 s after page 1 is shown, while page 2 is being read
# ahead, and Page Up 0.3 s after the last page is painted, while page 2's thumbnail is being
# made. Printed: how long page 2 takes to show alone (a book of that page alone, from
# start-up); the time from End until the last page's caption is up and until its pixels are
# on the screen; from Page Up until page 5's caption is up; then from Esc (page 2's thumbnail
# is being made again) until the process has gone. Fails when a key's page takes longer than
# 1 s or half of page 2's own time, whichever is more, when the last page's pixels are not
# its own, or when the reader is still running 20 s after Esc. Usage: readahead_xvfb.sh <vellicor>
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/xvfb_prologue.sh" xdotool import cjpeg
"$PY" - "$work" <<'PY'
import random, subprocess, sys, zipfile
from PIL import Image
d = sys.argv[1]
# 64x64 grey: blocks alternating 8 levels either side of mid-grey, each pixel off by up to 2.
random.seed(3)
px = bytes(128 + (8 if (x // 8 + y // 8) % 2 else -8) + random.choice((-2, -1, 0, 1, 2))
           for y in range(64) for x in range(64))
open(d + "/b.pgm", "wb").write(b"P5 64 64 255\n" + px)
open(d + "/scans.txt", "w").write("0: 0 0 0 0;\n" + "".join(
    "0: %d %d 0 0;\n" % (1 + 2 * i, 63 if i == 29 else 2 + 2 * i) for i in range(30)))
small = subprocess.run(["cjpeg", "-arithmetic", "-quality", "90", "-scans", d + "/scans.txt", d + "/b.pgm"],
                       check=True, capture_output=True).stdout
def claiming(data, w, h, zeros):
    out, i = bytearray(data[:2]), 2
    while data[i + 1] != 0xD9:
        m, n = data[i + 1], data[i + 2] << 8 | data[i + 3]
        j = i + 2 + n
        seg = bytearray(data[i:j])
        if m == 0xDA:  # the scan's data run to the next marker
            while not (data[j] == 0xFF and data[j + 1] != 0 and not 0xD0 <= data[j + 1] <= 0xD7): j += 1
            seg = bytearray(data[i:j]) + bytes(zeros)
        if m == 0xCA: seg[5:9] = bytes([h >> 8, h & 255, w >> 8, w & 255])
        out += seg
        i = j
    return bytes(out + data[i:i + 2])
pages = {"busy": claiming(small, 23168, 23168, 0), "zeros": claiming(small, 23168, 23168, 500000)}
colours = [(200, 40, 40), None, (40, 40, 200), (200, 200, 40), (40, 200, 200), (40, 200, 40)]
for kind, page2 in pages.items():
    open(d + "/" + kind + ".jpg", "wb").write(page2)
    with zipfile.ZipFile(d + "/" + kind + ".cbz", "w", zipfile.ZIP_DEFLATED) as z:
        for i, c in enumerate(colours):
            if c is None:
                z.writestr("p02.jpg", page2)
            else:
                im = Image.new("RGB", (300, 400), c)
                im.save(d + "/p.bmp")
                z.write(d + "/p.bmp", "p%02d.bmp" % (i + 1))
    with zipfile.ZipFile(d + "/" + kind + "-alone.cbz", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("p02.jpg", page2)
PY
ls -l "$work"/busy.jpg "$work"/zeros.jpg "$work"/busy.cbz "$work"/zeros.cbz | awk '{print $5, $NF}'
# The last page, full screen and unscaled, is centred: its colour is at the screen's centre.
cat > "$work/centre.py" <<'PY'
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert("RGB")
w, h = im.size
c = im.getpixel((w // 2, h // 2))
assert all(abs(a - b) <= 30 for a, b in zip(c, (40, 200, 40))), f"centre pixel {c}"
PY
cat > "$work/run.sh" <<RUN
#!/usr/bin/env bash
set -u
why="$work/why.txt"
. "$here/xvfb_steps.sh"
ms() { echo \$(( \$(date +%s%N) / 1000000 )); }
secs() { printf '%d.%03d s' \$(( \$1 / 1000 )) \$(( \$1 % 1000 )); }
# Polls fast: the times are the measure.
until_true() {
  local start=\$(ms)
  until "\$@" >/dev/null 2>&1; do
    [ \$(( \$(ms) - start )) -gt \$((STEP_WAIT * 1000)) ] && return 1
    sleep 0.02
  done
}
gone() { local s; s=\$(awk '/^State:/ {print \$2}' /proc/\$1/status 2>/dev/null); [ -z "\$s" ] || [ "\$s" = Z ]; }
for kind in busy zeros; do
  # Page 2 alone: from start-up until its caption is up.
  start=\$(ms)
  "$exe" "$work/\$kind-alone.cbz" > "$work/app-\$kind-alone.log" 2>&1 &
  pid=\$!
  until_true visible_named p02.jpg || fail "\$kind: page 2 alone was never shown"
  alone=\$(( \$(ms) - start ))
  focus "\$(visible_named p02.jpg)" || fail "\$kind: the reader showing page 2 alone did not get the keyboard"
  xdotool key Escape
  until_true gone \$pid || fail "\$kind: Esc did not end the reader showing page 2 alone"
  wait \$pid 2>/dev/null

  "$exe" "$work/\$kind.cbz" > "$work/app.log" 2>&1 &
  pid=\$!
  win=\$(find_window p01.bmp) || fail "\$kind: page 1 was never shown"
  focus "\$win" || fail "\$kind: the reader's window did not get the keyboard"
  sleep 0.2
  start=\$(ms)
  xdotool key End
  until_true caption_has "\$win" p06.bmp || fail "\$kind: End did not reach the last page: \$(xdotool getwindowname "\$win")"
  shown=\$(( \$(ms) - start ))
  shot() { import -window root "$work/shot.png" && "$PY" "$work/centre.py" "$work/shot.png" 2> "$work/shot.err"; }
  until_true shot || fail "\$kind: the last page was not painted: \$(tail -1 "$work/shot.err")"
  painted=\$(( \$(ms) - start ))
  # The thumbnails come next: page 2's is being made when Page Up goes to page 5.
  sleep 0.3
  start=\$(ms)
  xdotool key Prior
  until_true caption_has "\$win" p05.bmp || fail "\$kind: Page Up did not reach page 5: \$(xdotool getwindowname "\$win")"
  back=\$(( \$(ms) - start ))
  peak=\$(awk '/VmHWM/ {print int(\$2 / 1024)}' /proc/\$pid/status 2>/dev/null)
  start=\$(ms)
  xdotool key Escape
  left=
  while :; do
    if gone \$pid; then left=\$(( \$(ms) - start )); break; fi
    [ \$(( \$(ms) - start )) -gt 20000 ] && break
    sleep 0.02
  done
  [ -n "\$left" ] || fail "\$kind: the reader was still running 20 s after Esc"
  wait \$pid 2>/dev/null; rc=\$?
  [ \$rc -le 128 ] || fail "\$kind: the reader ended by signal (exit status \$rc)"
  ! grep -q -e 'ERROR: AddressSanitizer' -e 'runtime error:' "$work/app-\$kind-alone.log" "$work/app.log" ||
    fail "\$kind: a sanitizer report: \$(grep -h -m1 -e 'ERROR: AddressSanitizer' -e 'runtime error:' "$work/app-\$kind-alone.log" "$work/app.log")"
  printf '%-5s page 2 alone %s; End to the last page shown %s, painted %s; Page Up %s; Esc to exit %s; peak %s MB\n' \
    "\$kind" "\$(secs \$alone)" "\$(secs \$shown)" "\$(secs \$painted)" "\$(secs \$back)" "\$(secs \$left)" "\${peak:-?}" \
    | tee -a "$work/results.txt"
  echo "\$kind End \$alone \$shown" >> "$work/times.txt"
  echo "\$kind PageUp \$alone \$back" >> "$work/times.txt"
done
exit 0
RUN
run_steps
cat "$work/results.txt"
# Half of page 2's own time, at least 1 s: a step that finished first would take its whole rest.
while read -r kind key alone shown; do
  bound=$(( alone / 2 > 1000 ? alone / 2 : 1000 ))
  if [ "$shown" -gt "$bound" ]; then
    echo "FAIL: $kind: $key took $shown ms to its page (bound $bound ms): it waited for page 2"
    exit 1
  fi
done < "$work/times.txt"
echo "read-ahead test passed"
