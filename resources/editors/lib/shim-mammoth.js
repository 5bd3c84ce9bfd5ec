// mammoth's browser build is a classic script that sets a global.
import { loadScript } from './loadscript.js';
await loadScript(new URL('../vendor/mammoth.browser.min.js', import.meta.url));
export default globalThis.mammoth;
