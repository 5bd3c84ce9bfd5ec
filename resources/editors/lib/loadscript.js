export function loadScript(url) {
  return new Promise((resolve, reject) => {
    const s = document.createElement('script');
    s.src = String(url);
    s.onload = resolve;
    s.onerror = () => reject(new Error(`${url} did not load`));
    document.head.append(s);
  });
}
