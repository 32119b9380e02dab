// The monitoring page: self-contained (no outside script or font, no inline
// style attribute: its policy allows its own <script> and <style> blocks by
// hash, see page_headers.hpp), it polls the JSON figures from its own address
// every 750 ms and draws four charts on canvas. Response time is the round trip of its own
// requests.
#pragma once

#include <string_view>

namespace web {

// Polls its own path for JSON and feeds the numbers under `pid` and `os` to push, which keeps the
// last 80 values of each series, rewrites the chart's caption and redraws it. Because push
// replaces the caption, the memory total and load are appended after it. The next poll is set only
// once the last has ended, well or not, so polls never overlap: a 200 ms round trip waits 550 ms
// more, one over 750 ms none. A failed fetch adds no point and shows its message until a reply
// succeeds. Lines grow from the right edge, scaled to 1.15 times the largest value.
inline constexpr std::string_view kDashboardPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vexo4d-backend monitor</title>
<style>
body{margin:0;padding:16px;font:14px system-ui,sans-serif;background:#f4f5f7;color:#222}
h1{font-size:18px;margin:0 0 12px}
.grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(320px,1fr));gap:12px}
.card{background:#fff;border-radius:6px;padding:10px 12px;box-shadow:0 1px 3px rgba(0,0,0,.12)}
.card h2{font-size:14px;margin:0 0 2px}
.now{font-size:12px;color:#555;min-height:16px}
canvas{width:100%;height:180px;display:block}
.key{display:inline-block;width:10px;height:10px;border-radius:2px;margin:0 4px 0 10px;background:#2563eb}
.key.b{background:#dc2626}
#status{font-size:12px;color:#a00;margin-left:8px}
</style>
</head>
<body>
<h1>vexo4d-backend monitor<span id="status"></span></h1>
<div class="grid">
<div class="card"><h2>CPU</h2><div class="now" id="cpu-now"></div><canvas id="cpu"></canvas></div>
<div class="card"><h2>Memory</h2><div class="now" id="ram-now"></div><canvas id="ram"></canvas></div>
<div class="card"><h2>Response time</h2><div class="now" id="rt-now"></div><canvas id="rt"></canvas></div>
<div class="card"><h2>Open connections</h2><div class="now" id="conns-now"></div><canvas id="conns"></canvas></div>
</div>
<script>
"use strict";
var POINTS = 80, A = "#2563eb", B = "#dc2626";
function chart(id, names, unit) {
  return {id: id, names: names, unit: unit, series: names.map(function () { return []; })};
}
var charts = {
  cpu: chart("cpu", ["process", "system"], "%"),
  ram: chart("ram", ["process", "system used"], "MB"),
  rt: chart("rt", ["round trip"], "ms"),
  conns: chart("conns", ["process", "system"], "")
};
function fmt(v) { return v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v.toFixed(2); }
function push(c, values) {
  values.forEach(function (v, i) {
    var s = c.series[i];
    s.push(v);
    if (s.length > POINTS) s.shift();
  });
  var parts = values.map(function (v, i) {
    return '<span class="key' + (i ? ' b' : '') + '"></span>' +
      c.names[i] + ": " + fmt(v) + (c.unit ? " " + c.unit : "");
  });
  document.getElementById(c.id + "-now").innerHTML = parts.join("");
  draw(c);
}
function draw(c) {
  var cv = document.getElementById(c.id), r = window.devicePixelRatio || 1;
  var w = cv.clientWidth, h = cv.clientHeight;
  if (cv.width !== Math.round(w * r)) { cv.width = Math.round(w * r); cv.height = Math.round(h * r); }
  var g = cv.getContext("2d");
  g.setTransform(r, 0, 0, r, 0, 0);
  g.clearRect(0, 0, w, h);
  var max = 0;
  c.series.forEach(function (s) { s.forEach(function (v) { if (v > max) max = v; }); });
  max = max > 0 ? max * 1.15 : 1;
  var left = 44, top = 6, pw = w - left - 6, ph = h - top - 16;
  g.font = "11px system-ui,sans-serif";
  g.fillStyle = "#666";
  g.strokeStyle = "#e5e7eb";
  g.lineWidth = 1;
  for (var i = 0; i <= 4; i++) {
    var y = top + ph - ph * i / 4;
    g.beginPath(); g.moveTo(left, y); g.lineTo(left + pw, y); g.stroke();
    g.fillText(fmt(max * i / 4), 2, y + 4);
  }
  c.series.forEach(function (s, k) {
    if (!s.length) return;
    g.strokeStyle = k ? B : A;
    g.lineWidth = 1.5;
    g.beginPath();
    s.forEach(function (v, j) {
      var x = left + pw * (j + POINTS - s.length) / (POINTS - 1);
      var yy = top + ph - ph * v / max;
      if (j) g.lineTo(x, yy); else g.moveTo(x, yy);
    });
    g.stroke();
  });
}
function poll() {
  var t0 = performance.now();
  fetch(location.pathname, {headers: {"Accept": "application/json"}, cache: "no-store"})
    .then(function (res) {
      if (!res.ok) throw new Error("HTTP " + res.status);
      return res.json();
    })
    .then(function (d) {
      var rt = performance.now() - t0, mb = 1024 * 1024;
      document.getElementById("status").textContent = "";
      push(charts.cpu, [d.pid.cpu, d.os.cpu]);
      push(charts.ram, [d.pid.ram / mb, d.os.ram / mb]);
      document.getElementById("ram-now").innerHTML +=
        " (total " + fmt(d.os.total_ram / mb) + " MB, load " + fmt(d.os.load_avg) + ")";
      push(charts.rt, [rt]);
      push(charts.conns, [d.pid.conns, d.os.conns]);
    })
    .catch(function (e) { document.getElementById("status").textContent = " (" + e.message + ")"; })
    .finally(function () { setTimeout(poll, Math.max(0, 750 - (performance.now() - t0))); });
}
window.addEventListener("resize", function () { Object.keys(charts).forEach(function (k) { draw(charts[k]); }); });
poll();
</script>
</body>
</html>
)html";

}  // namespace web
