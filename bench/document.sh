# Shared by the benches that need a real document. make_docx OUT TEXT... writes OUT, a DOCX that
# LibreOffice wrote of the paragraphs of the TEXT files (the licence texts base-files ships) with
# six photographs spread evenly between them. The photographs are the sample pictures of Debian's
# python3-skimage package, fetched once with apt-get download into the bench cache
# (${XDG_CACHE_HOME:-~/.cache}/tarnwick-bench) and stored as JPEG of quality 90, as a camera would.
# Needs soffice, convert, identify, python3, apt-get and dpkg-deb.
make_docx() {
  local out=$1 cache="${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick-bench/photos" made p
  shift
  local photos=(astronaut.png chelsea.png coffee.png motorcycle_left.png rocket.jpg hubble_deep_field.jpg)
  if [ ! -f "$cache/${photos[-1]}" ]; then
    mkdir -p "$cache"
    made=$(mktemp -d "${TMPDIR:-/tmp}/tw-bench-XXXXXX")
    (cd "$made" && apt-get download -qq python3-skimage 2>/dev/null) ||
      { rm -rf "$made"; echo "apt-get download python3-skimage failed" >&2; return 1; }
    dpkg-deb -x "$made"/python3-skimage_*.deb "$made/x"
    for p in "${photos[@]}"; do cp "$made"/x/usr/lib/python3/dist-packages/skimage/data/"$p" "$cache/"; done
    rm -rf "$made"
  fi
  made=$(mktemp -d "${TMPDIR:-/tmp}/tw-bench-XXXXXX")
  for p in "${photos[@]}"; do convert "$cache/$p" -quality 90 "$made/${p%.*}.jpg" 2>/dev/null; done
  python3 - "$made/report.fodt" "${photos[@]/#/$made/}" -- "$@" <<'PY' || { rm -rf "$made"; return 1; }
import base64, html, subprocess, sys
out, rest = sys.argv[1], sys.argv[2:]
photos = [p.rsplit(".", 1)[0] + ".jpg" for p in rest[:rest.index("--")]]
paras = [" ".join(p.split()) for t in rest[rest.index("--") + 1:] for p in open(t).read().split("\n\n") if p.strip()]
gap = max(1, len(paras) // len(photos))
body, n = [], 0
for i, para in enumerate(paras):
    style = "H" if len(para) < 60 else "P"
    body.append(f'<text:p text:style-name="{style}">{html.escape(para)}</text:p>')
    if i % gap == gap // 2 and n < len(photos):
        w, h = map(int, subprocess.check_output(["identify", "-format", "%w %h", photos[n]], stderr=subprocess.DEVNULL).split())
        data = base64.b64encode(open(photos[n], "rb").read()).decode()
        n += 1
        body.append(f'<text:p text:style-name="P"><draw:frame draw:name="photo{n}" text:anchor-type="as-char" '
                    f'svg:width="15cm" svg:height="{15 * h / w:.2f}cm"><draw:image><office:binary-data>{data}'
                    '</office:binary-data></draw:image></draw:frame></text:p>')
open(out, "w").write(f'''<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.2"
 office:mimetype="application/vnd.oasis.opendocument.text">
<office:styles><style:style style:name="P" style:family="paragraph"><style:paragraph-properties fo:margin-bottom="0.2cm"/>
<style:text-properties style:font-name="Liberation Serif" fo:font-size="11pt"/></style:style>
<style:style style:name="H" style:family="paragraph"><style:paragraph-properties fo:margin-top="0.4cm" fo:margin-bottom="0.2cm"/>
<style:text-properties fo:font-size="14pt" fo:font-weight="bold"/></style:style></office:styles>
<office:automatic-styles><style:page-layout style:name="pm1"><style:page-layout-properties fo:page-width="21cm"
 fo:page-height="29.7cm" fo:margin-top="2cm" fo:margin-bottom="2cm" fo:margin-left="2.5cm" fo:margin-right="2.5cm"/>
</style:page-layout></office:automatic-styles>
<office:master-styles><style:master-page style:name="Standard" style:page-layout-name="pm1"/></office:master-styles>
<office:body><office:text>{"".join(body)}</office:text></office:body></office:document>''')
PY
  (cd "$made" && soffice -env:UserInstallation="file://$made/profile" --headless --convert-to docx report.fodt >/dev/null 2>&1)
  if [ ! -s "$made/report.docx" ]; then rm -rf "$made"; echo "LibreOffice made no DOCX" >&2; return 1; fi
  mv "$made/report.docx" "$out"
  rm -rf "$made"
}
