import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';

export const enc = (s) => new TextEncoder().encode(s);

export function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-pages-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Runs a checking tool on bytes written to a temporary file.
export function tool(t, cmd, args, bytes, name = 'file') {
  const file = path.join(tempDir(t), name);
  fs.writeFileSync(file, bytes);
  return spawnSync(cmd, args.map((a) => (a === '{}' ? file : a)), { encoding: 'utf8' });
}

// The same FFmpeg build the pages load, read from the installed package.
export async function loadMedia() {
  const require = createRequire(import.meta.url);
  const wasm = require.resolve('@ffmpeg/core/wasm').replace('/umd/', '/esm/');
  globalThis.self ??= { location: { href: import.meta.url } };
  const { default: create } = await import('@ffmpeg/core');
  const { Media } = await import('../lib/media.js');
  return Media.load(create, fs.readFileSync(wasm));
}
