// JSZip ships as a classic script; the pages load it once and hand it on as a module.
import { loadScript } from './loadscript.js';
await loadScript(new URL('../vendor/jszip.min.js', import.meta.url));
export default globalThis.JSZip;
