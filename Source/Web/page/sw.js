// Keeps the page and the package in a cache, so that after one visit the page also works offline. Network
// first, so a changed page is picked up whenever the network is there.
const CACHE = "orvolimiter-page-2";
const FILES = ["./", "index.html", "app.js", "wav.js", "limit-worker.js", "../src/index.js", "../src/core.js",
  "../src/wasm-module.js", "../src/constants.js", "../src/worklet.js"];

self.addEventListener("install", (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener("activate", (event) => {
  event.waitUntil(caches.keys()
    .then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
    .then(() => self.clients.claim()));
});

self.addEventListener("fetch", (event) => {
  if (event.request.method !== "GET") return;
  event.respondWith(fetch(event.request).then((response) => {
    if (response.ok && new URL(event.request.url).origin === self.location.origin) {
      const copy = response.clone();
      caches.open(CACHE).then((cache) => cache.put(event.request, copy));
    }
    return response;
  }).catch(() => caches.match(event.request, { ignoreSearch: true }).then((hit) => hit ?? Response.error())));
});
