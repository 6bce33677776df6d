// Bursts of download-progress events at several rates; meanwhile a small call every 5 ms times
// the bridge. The handler does what the launcher's does: keep the last payload, show it.
const bridge = window.cairnlight;
const label = document.getElementById("label");
const runs = [];

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] : 0;
}

async function burst(count, rate, command) {
  let received = 0;
  let last = null;
  let scheduled = false;
  const stop = await bridge.listen("download-progress", (payload) => {
    received += 1;
    last = payload;
    if (!scheduled) {
      scheduled = true;
      requestAnimationFrame(() => {
        scheduled = false;
        label.textContent = `${last.downloaded} / ${last.total}`;
      });
    }
  });
  const latencies = [];
  let running = true;
  const pinger = (async () => {
    while (running) {
      const t0 = performance.now();
      await bridge.invoke(command, {});
      latencies.push(performance.now() - t0);
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  })();
  const t0 = performance.now();
  const emitSeconds = await bridge.invoke("emit", { count, rate });
  const seconds = (performance.now() - t0) / 1000;
  running = false;
  await pinger;
  await stop();
  latencies.sort((a, b) => a - b);
  runs.push({
    count, rate, ping: command, received, seconds: +seconds.toFixed(3),
    emitSeconds: +emitSeconds.toFixed(3),
    eventsPerSecond: Math.round(received / seconds),
    pings: latencies.length,
    pingP50: +percentile(latencies, 0.5).toFixed(2),
    pingP99: +percentile(latencies, 0.99).toFixed(2),
    pingMax: +(latencies[latencies.length - 1] || 0).toFixed(2),
  });
}

(async () => {
  await burst(20000, 0, "ping");  // warm-up
  runs.length = 0;
  for (const command of ["ping", "ping_async"]) {
    await burst(200000, 0, command);
    for (const rate of [10000, 50000, 100000, 200000]) await burst(rate, rate, command);
  }
})().catch((error) => runs.push({ error: String(error) }))
  .finally(() => bridge.invoke("report", { runs }));
