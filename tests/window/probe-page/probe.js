// Exercises the window's bridge from inside the page; the native side prints the outcome.
const bridge = window.cairnlight;
const results = JSON.parse(sessionStorage.getItem("results") || "[]");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function rejection(promise) {
  try {
    return { resolved: await promise };
  } catch (error) {
    return { rejected: error };
  }
}

function check(name, ok, detail) {
  results.push({ name, ok: Boolean(ok), detail: ok ? undefined : detail });
}

async function probe() {
  check("bridge is there and frozen", bridge && Object.isFrozen(bridge), typeof bridge);

  const echo = await bridge.invoke("echo", { a: 1, b: "ü\u2028\"x\"", c: [null, true] });
  check("arguments arrive and the answer comes back", JSON.stringify(echo) ===
        JSON.stringify({ a: 1, b: "ü\u2028\"x\"", c: [null, true] }), echo);
  check("no arguments means an empty object",
        JSON.stringify(await bridge.invoke("echo")) === "{}", "");

  for (const name of ["nope", "ECHO", "echo "]) {
    const r = await rejection(bridge.invoke(name, {}));
    check(`unknown command ${JSON.stringify(name)}`, r.rejected === `Command ${name} not found`, r);
  }
  const failed = await rejection(bridge.invoke("fail", { message: "boom \"quoted\" <b>" }));
  check("a rejection is the message string itself", failed.rejected === "boom \"quoted\" <b>", failed);

  const later = await Promise.all([...Array(20).keys()].map((i) =>
    bridge.invoke("later", { ms: (i * 37) % 120, value: i })));
  check("worker answers reach their own calls",
        later.every((answer, i) => answer.value === i), later);

  check("the first of two answers counts", (await bridge.invoke("twice", {})) === "first", "");
  const never = await rejection(bridge.invoke("never", {}));
  check("a call nobody answers is rejected",
        never.rejected === "The command ended without an answer", never);

  // Every event, in order, before the answer of the command that emitted them.
  const seen = [];
  const other = [];
  const stopThrowing = await bridge.listen("probe-event", () => { throw new Error("listener bug"); });
  const stop = await bridge.listen("probe-event", (payload) => seen.push(payload.i));
  const stopOther = await bridge.listen("other-event", (payload) => other.push(payload));
  const count = await bridge.invoke("emit", { count: 20000 });
  check("every event arrives in order before the answer",
        count === 20000 && seen.length === 20000 && seen.every((v, i) => v === i),
        { count, received: seen.length });
  check("events go only to their own listeners", other.length === 0, other.length);
  await stop();
  await stop();
  await stopThrowing();
  await bridge.invoke("emit", { count: 100 });
  check("no events after unlisten", seen.length === 20000, seen.length);
  await stopOther();

  for (const url of ["file:///etc/passwd", "javascript:alert(1)", "cairnlight://app/"]) {
    const r = await rejection(bridge.openUrl(url));
    check(`openUrl refuses ${url}`, r.rejected === `Not allowed to open ${url}`, r);
  }
  const reveal = await rejection(bridge.revealItemInDir("relative/path"));
  check("revealItemInDir wants an existing absolute path", typeof reveal.rejected === "string", reveal);
  // No file manager and no folder handler here: the call still settles, with a message.
  const revealed = await Promise.race([rejection(bridge.revealItemInDir("/")), sleep(5000)]);
  check("revealItemInDir always answers", revealed && typeof revealed.rejected === "string", revealed);

  // The page's own policy: no inline script, no foreign connections, no frames.
  const inline = document.createElement("script");
  inline.textContent = "window.inlineRan = true;";
  document.head.appendChild(inline);
  check("inline script is blocked", window.inlineRan === undefined, "");
  const fetched = await rejection(fetch("https://example.com/"));
  check("foreign fetch is blocked", "rejected" in fetched, fetched);
  const own = await rejection(fetch("/probe.css").then((r) => r.headers.get("content-type")));
  check("own files are served with their type", own.resolved === "text/css; charset=utf-8", own);

  // Navigation away from our origin is refused; this script keeps running.
  window.open("ftp://example.com/", "_blank");
  location.href = "https://example.com/elsewhere";
  await sleep(400);
  check("navigation away is refused", location.href === "cairnlight://app/index.html", location.href);

  await bridge.invoke("phase", { name: "click-link" });
  await bridge.invoke("phase_done", {});
  check("an intercepted link leaves the page in place",
        location.href === "cairnlight://app/index.html", location.href);
}

// After a reload the new page gets a bridge of its own; the old page's pending answer is dropped.
async function afterReload() {
  const echo = await rejection(bridge.invoke("echo", { again: true }));
  check("the reloaded page can call", echo.resolved && echo.resolved.again === true, echo);
  const seen = [];
  const stop = await bridge.listen("probe-event", (payload) => seen.push(payload.i));
  await bridge.invoke("emit", { count: 10 });
  await stop();
  check("the reloaded page hears its events",
        seen.length === 10 && seen.every((v, i) => v === i), seen);
  await sleep(700);  // the old page's "later" answer arrives meanwhile and must go nowhere
  check("the reloaded page survives the old page's answer", true, "");
}

(sessionStorage.getItem("phase") === "reloaded" ? afterReload() : probe().then(() => {
  sessionStorage.setItem("phase", "reloaded");
  sessionStorage.setItem("results", JSON.stringify(results));
  bridge.invoke("later", { ms: 400, value: "for the old page" });
  location.reload();
  return new Promise(() => {});  // the page goes away
}))
  .catch((error) => check("probe ran to the end", false, String(error && error.stack || error)))
  .finally(() => bridge.invoke("report", { results }));
