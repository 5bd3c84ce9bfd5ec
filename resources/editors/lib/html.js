// Text documents as a list of blocks, read from and written to HTML.
// A block: { type: 'h', level, runs } | { type: 'p', runs } | { type: 'li', ordered, runs }
// | { type: 'code', text } | { type: 'quote', runs } | { type: 'hr' }.
// A run: { text, bold, italic, code }.

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

export function decodeEntities(s) {
  return s.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (m, e) => {
    if (e[0] === '#') {
      const n = e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
      return Number.isFinite(n) && n <= 0x10ffff ? String.fromCodePoint(n) : m;
    }
    return ENTITIES[e.toLowerCase()] ?? m;
  });
}

export function escapeHtml(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

export const plain = (runs) => runs.map((r) => r.text).join('');

const SKIP = new Set(['head', 'style', 'script', 'title', 'svg']);
const BLOCK = new Set(['p', 'div', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'li', 'pre', 'blockquote', 'tr',
  'section', 'article', 'body', 'ul', 'ol', 'table', 'figure', 'figcaption', 'dt', 'dd']);

// Reads well-formed HTML or XHTML (what mammoth and EPUB books hold); not a general HTML parser.
export function htmlToBlocks(html) {
  const blocks = [];
  let runs = [];
  let cur = { type: 'p' };
  let bold = 0, italic = 0, code = 0, skip = 0, pre = 0, quote = 0;
  const lists = [];
  const flush = () => {
    if (cur.type === 'code') {
      const text = plain(runs).replace(/^\n+|\s+$/g, '');
      if (text) blocks.push({ type: 'code', text });
    } else {
      const merged = mergeRuns(runs.map((r) => ({ ...r, text: r.text.replace(/\s+/g, ' ') })));
      if (merged.length && plain(merged).trim()) {
        merged[0].text = merged[0].text.replace(/^\s+/, '');
        merged[merged.length - 1].text = merged[merged.length - 1].text.replace(/\s+$/, '');
        blocks.push({ ...cur, runs: merged.filter((r) => r.text) });
      }
    }
    runs = [];
  };
  const re = /<!--[\s\S]*?-->|<!\[CDATA\[([\s\S]*?)\]\]>|<(\/?)([a-zA-Z][a-zA-Z0-9:]*)([^>]*?)(\/?)>|<[!?][^>]*>|([^<]+)/g;
  let m;
  while ((m = re.exec(html))) {
    if (m[6] !== undefined || m[1] !== undefined) {
      if (skip) continue;
      const text = m[1] !== undefined ? m[1] : decodeEntities(m[6]);
      runs.push({ text, bold: bold > 0, italic: italic > 0, code: code > 0 || pre > 0 });
      continue;
    }
    if (!m[3]) continue;
    const tag = m[3].toLowerCase().replace(/^.*:/, '');
    const closing = m[2] === '/';
    const selfClosing = m[5] === '/';
    if (SKIP.has(tag)) { if (!selfClosing) skip += closing ? -1 : 1; continue; }
    if (skip) continue;
    if (tag === 'br') { runs.push({ text: '\n', bold: false, italic: false, code: false }); continue; }
    if (tag === 'hr') { flush(); blocks.push({ type: 'hr' }); cur = { type: 'p' }; continue; }
    if (tag === 'strong' || tag === 'b') { bold += closing ? -1 : 1; continue; }
    if (tag === 'em' || tag === 'i') { italic += closing ? -1 : 1; continue; }
    if (tag === 'code' || tag === 'tt') { code += closing ? -1 : 1; continue; }
    if (tag === 'td' || tag === 'th') { if (closing) runs.push({ text: '\t', bold: false, italic: false, code: false }); continue; }
    if (!BLOCK.has(tag)) continue;
    flush();
    if (tag === 'ul' || tag === 'ol') { if (closing) lists.pop(); else lists.push(tag === 'ol'); cur = { type: 'p' }; continue; }
    if (tag === 'pre') pre += closing ? -1 : 1;
    if (tag === 'blockquote') quote += closing ? -1 : 1;
    if (closing) { cur = pre ? { type: 'code' } : { type: quote ? 'quote' : 'p' }; continue; }
    if (/^h[1-6]$/.test(tag)) cur = { type: 'h', level: Number(tag[1]) };
    else if (tag === 'li') cur = { type: 'li', ordered: lists.length ? lists[lists.length - 1] : false };
    else if (tag === 'pre') cur = { type: 'code' };
    else cur = { type: quote ? 'quote' : 'p' };
  }
  flush();
  return blocks;
}

export function mergeRuns(runs) {
  const out = [];
  for (const r of runs) {
    const last = out[out.length - 1];
    if (last && last.bold === r.bold && last.italic === r.italic && last.code === r.code) last.text += r.text;
    else out.push({ text: r.text, bold: !!r.bold, italic: !!r.italic, code: !!r.code });
  }
  return out;
}

function runsHtml(runs) {
  return runs.map((r) => {
    let t = escapeHtml(r.text).replace(/\n/g, '<br/>');
    if (r.code) t = `<code>${t}</code>`;
    if (r.italic) t = `<em>${t}</em>`;
    if (r.bold) t = `<strong>${t}</strong>`;
    return t;
  }).join('');
}

// The body part alone, lists grouped; XHTML-clean so EPUB can use it too.
export function blocksToHtmlBody(blocks) {
  const out = [];
  let list = null;
  for (const b of blocks) {
    const want = b.type === 'li' ? (b.ordered ? 'ol' : 'ul') : null;
    if (list !== want) {
      if (list) out.push(`</${list}>`);
      if (want) out.push(`<${want}>`);
      list = want;
    }
    if (b.type === 'h') out.push(`<h${b.level}>${runsHtml(b.runs)}</h${b.level}>`);
    else if (b.type === 'li') out.push(`<li>${runsHtml(b.runs)}</li>`);
    else if (b.type === 'code') out.push(`<pre><code>${escapeHtml(b.text)}</code></pre>`);
    else if (b.type === 'quote') out.push(`<blockquote><p>${runsHtml(b.runs)}</p></blockquote>`);
    else if (b.type === 'hr') out.push('<hr/>');
    else out.push(`<p>${runsHtml(b.runs)}</p>`);
  }
  if (list) out.push(`</${list}>`);
  return out.join('\n');
}

export function blocksToHtml(blocks, title) {
  return `<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>${escapeHtml(title)}</title>
<style>body{font:16px/1.55 system-ui,sans-serif;max-width:46em;margin:2em auto;padding:0 1em;color:#1d1d1f}pre{background:#f4f4f6;padding:.8em;overflow:auto}blockquote{border-left:3px solid #ccc;margin-left:0;padding-left:1em;color:#555}</style>
</head>
<body>
${blocksToHtmlBody(blocks)}
</body>
</html>
`;
}
