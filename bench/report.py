#!/usr/bin/env python3
"""Writes docs/benchmarks.md and its plot from the figures of one run.

    python bench/report.py [--json docs/benchmarks.json] [--out-dir docs]

The prose is hand-written in bench/report_template.md; this module only
fills its {{markers}} with tables generated from the run's JSON (written by
run_bench.py) and draws the plot.
"""

from __future__ import annotations

import argparse
import json
import re
import sys
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

from definitions import (  # noqa: E402
    CONFIGS,
    PATH_BY_NAME,
    STACKS,
    TARGETS,
    median,
    paired_ratios,
    summary,
    without_local_paths,
)

TEMPLATE = BENCH_DIR / "report_template.md"
MICRO_LABELS = {
    "public": "public (/health)",
    "internal": "internal (/__halvo__/routes)",
    "no_token": "no token (401)",
    "browser": "no token, browser (redirect)",
    "token": "token, introspected (fake httpx)",
}
LIKE_FOR_LIKE = ["bare", "noop_http", "py_literal", "py_shared", "sdk", "sdk_no_sniffio"]
GUARD_CPU_IMPLS = ["noop_asgi", "mw", "mw_cache", "py_asgi_httpx", "py_asgi_httpx_cache", "py_asgi_aiohttp"]
MISSING_MW = "not measured: `halvo_auth_sdk.asgi` was not installed when the figures were taken"


# --------------------------------------------------------------------------- formatting


def _times(values) -> str:
    """A paired ratio as a factor: ×median (min–max)."""
    s = summary(values) if values else None
    if not s:
        return "-"
    return f"×{s['median']:.2f} ({s['min']:.2f}–{s['max']:.2f})"


def _rps(values) -> str:
    s = summary(values) if values else None
    if not s:
        return "-"
    return f"{s['median']:,.0f}"


def _us(s, digits: int = 1) -> str:
    if not s:
        return "-"
    return f"{s['median']:,.{digits}f} ({s['q1']:,.{digits}f}–{s['q3']:,.{digits}f})"


def _last_line(text: str) -> str:
    lines = [line.strip() for line in str(text).splitlines() if line.strip()]
    return lines[-1] if lines else ""


def _table(head: list[str], rows: list[list[str]]) -> list[str]:
    return ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)] + ["| " + " | ".join(r) + " |" for r in rows]


def _served(results, stack, path, config) -> list:
    return results.get("served", {}).get(stack, {}).get(path, {}).get(config, [])


def _served_ratio(results, stack, path, num, den) -> list[float]:
    return paired_ratios(_served(results, stack, path, num), _served(results, stack, path, den))


# --------------------------------------------------------------------------- targets


def evaluate(results: dict) -> list[dict]:
    """Each target with its measured figure, its range where there is one, and the verdict."""
    out = []
    cpu = (results.get("guard_cpu") or {}).get("cpu", {})
    floods = (results.get("guard_cpu") or {}).get("floods", {})
    for t in TARGETS:
        row = {"target": t, "value": None, "range": "", "note": ""}
        if t.kind == "served":
            if t.stack in results.get("skipped_stacks", []):
                row["note"] = f"not measured: {STACKS[t.stack].label} not installed"
            elif not CONFIGS[t.num].available() and t.num in results.get("skipped", []) or not _served(
                    results, t.stack, t.path, t.num):
                row["note"] = MISSING_MW if t.num.startswith("mw") else "not measured"
            else:
                ratios = _served_ratio(results, t.stack, t.path, t.num, t.den)
                s = summary(ratios)
                if s:
                    row["value"] = s["median"]
                    row["range"] = f"{s['min']:.2f}–{s['max']:.2f} over {s['n']} runs"
        elif t.kind == "guard_cpu":
            num, den = cpu.get(t.path, {}).get(t.num), cpu.get(t.path, {}).get(t.den)
            if num and den:
                n, d = median(num["guard_us"]), median(den["guard_us"])
                if d and d > 0:
                    row["value"] = n / d
                    row["range"] = f"{n:.2f} us against {d:.2f} us"
            else:
                row["note"] = MISSING_MW
        elif t.kind == "cache_hit_extra":
            hit, public = cpu.get("token", {}).get(t.num), cpu.get("public", {}).get(t.num)
            if hit and public:
                row["value"] = median(hit["us"]) - median(public["us"])
                row["range"] = f"cache hit {median(hit['us']):.2f} us, public {median(public['us']):.2f} us"
            else:
                row["note"] = MISSING_MW
        elif t.kind == "client_cpu":
            engine = _engine_client_cpu(results.get("engine"))
            introspected = cpu.get("introspected", {}).get(t.num)
            if engine is not None:
                row["value"], row["range"] = engine
            elif introspected:
                row["value"] = median(introspected["guard_us"])
                row["range"] = "the whole middleware per introspected request, in process (an upper bound)"
            else:
                row["note"] = MISSING_MW
        elif t.kind == "flood":
            mw = floods.get("mw") if isinstance(floods, dict) else None
            measure = t.extra["measure"]
            engine = _engine_flood(results.get("engine"), measure)
            if not mw and engine:
                row["value"], row["range"] = engine
            elif not mw:
                row["note"] = floods.get("error", MISSING_MW) if isinstance(floods, dict) else MISSING_MW
            elif measure == "one_token_introspections":
                row["value"] = mw["one_token"]["introspections"]
                row["range"] = f"statuses {mw['one_token']['statuses']}"
            elif measure == "random_peak_connections" and "random" in mw:
                row["value"] = mw["random"]["peak_connections"]
                row["range"] = (f"{mw['random']['tokens']:,} tokens, {mw['random']['introspections']:,} "
                                f"introspections, {mw['random']['connections_opened']} connections opened")
            elif measure == "random_rss_growth_mib" and "random" in mw:
                row["value"] = mw["random"]["rss_growth_mib"]
                row["range"] = "RSS after each flood: " + ", ".join(f"{f['rss_mib']:.1f} MiB" for f in
                                                                   mw["random"]["floods"])
        elif t.kind == "degraded":
            degraded = results.get("degraded")
            figures = degraded.get(t.path) if isinstance(degraded, dict) else None
            if figures:
                row["value"] = figures["ratio"]
                row["range"] = f"{figures['stuck_rps']:.0f} rps stuck against {figures['healthy_rps']:.0f} rps healthy"
            else:
                row["note"] = (degraded or {}).get("error", "not measured") if isinstance(degraded, dict) else \
                    "not measured"
        verdict = t.met(row["value"])
        if "exact" in t.extra and row["value"] is not None:
            verdict = row["value"] == t.extra["exact"]
        row["met"] = verdict
        out.append(row)
    return out


def _engine_client_cpu(engine) -> tuple[float, str] | None:
    """The engine's client CPU per introspection, one at a time on asyncio."""
    if not isinstance(engine, dict) or "engine_cpu_asyncio_x1" not in engine:
        return None
    others = [f"{k.removeprefix('engine_cpu_').replace('_x', ', ')} at once: {engine[k]['median_us']:.1f} us"
              for k in ("engine_cpu_asyncio_x64", "engine_cpu_uvloop_x1", "engine_cpu_uvloop_x64") if k in engine]
    return engine["engine_cpu_asyncio_x1"]["median_us"], "the engine alone, asyncio, one at a time; " + "; ".join(
        others)


def _engine_flood(engine, measure: str):
    """The engine's own flood figures, for when the middleware's are missing."""
    if not isinstance(engine, dict):
        return None
    if measure == "one_token_introspections" and "one_token_1000_waiters" in engine:
        one = engine["one_token_1000_waiters"]
        return one["requests_at_peer"], f"the engine alone: {one['introspections_sent']} sent"
    flood = engine.get("random_token_flood")
    if not flood:
        return None
    if measure == "random_peak_connections":
        return flood["most_connections_open_at_peer"], (f"the engine alone: {flood['rounds']} × "
                                                       f"{flood['tokens_per_round']:,} tokens, {flood['failures']} "
                                                       "failures")
    if measure == "random_rss_growth_mib":
        rss = flood["rss_mib_after_each_round"]
        return rss[-1] - rss[0], "the engine alone, RSS after each round: " + ", ".join(f"{r:.1f}" for r in rss) + \
            " MiB"
    return None


def _leaves(obj, prefix=""):
    if isinstance(obj, dict):
        for k, v in obj.items():
            yield from _leaves(v, f"{prefix}.{k}" if prefix else str(k))
    elif isinstance(obj, list) and len(obj) <= 8 and all(not isinstance(v, (dict, list)) for v in obj):
        yield prefix, obj
    elif isinstance(obj, list):
        for i, v in enumerate(obj[:50]):
            yield from _leaves(v, f"{prefix}[{i}]")
    else:
        yield prefix, obj


def _fmt_value(t, value) -> str:
    if value is None:
        return "-"
    if t.kind in ("served", "guard_cpu"):
        return f"{value:.2f}×"
    if t.kind in ("cache_hit_extra", "client_cpu"):
        return f"{value:.2f} us"
    if t.extra.get("measure") == "random_rss_growth_mib":
        return f"{value:+.1f} MiB"
    return f"{value:,.0f}"


def _fmt_bound(t) -> str:
    op = "≥" if t.at_least else "≤"
    if "exact" in t.extra:
        return f"= {t.extra['exact']}"
    if t.kind in ("served", "guard_cpu"):
        return f"{op} {t.bound:.2f}×"
    if t.kind in ("cache_hit_extra", "client_cpu"):
        return f"{op} {t.bound:g} us"
    if t.extra.get("measure") == "random_rss_growth_mib":
        return f"{op} {t.bound:g} MiB"
    return f"{op} {t.bound:g}"


def _verdict(row) -> str:
    t, value, met = row["target"], row["value"], row["met"]
    if met is None:
        return row["note"] or "not measured"
    if met:
        return "met"
    if "exact" in t.extra or not t.bound:
        return "**missed**"
    miss = (t.bound - value) / t.bound if t.at_least else (value - t.bound) / t.bound
    return f"**missed** by {miss:.1%}" if miss < 0.1 else f"**missed** by {miss:.0%}"


def targets_block(results) -> list[str]:
    rows = []
    for row in evaluate(results):
        t = row["target"]
        where = f" ({STACKS[t.stack].label})" if t.stack else ""
        rows.append([t.source + where, _fmt_value(t, row["value"]), _fmt_bound(t), row["range"], _verdict(row)])
    return _table(["target", "measured", "bound", "detail", "verdict"], rows)


# --------------------------------------------------------------------------- served tables


def like_for_like_block(results) -> list[str]:
    stack = "asyncio"
    configs = [c for c in LIKE_FOR_LIKE if _served(results, stack, "public", c)]
    if not configs:
        return ["(not measured in this run)"]
    paths = ["public", "no_token", "introspected"]
    rows = []
    for c in configs:
        cells = [f"{CONFIGS[c].label}"]
        for p in paths:
            cells.append(f"{_rps(_served(results, stack, p, c))} · {_times(_served_ratio(results, stack, p, c, 'bare'))}")
        rows.append(cells)
    out = _table(["configuration (asyncio + h11)"] + [f"{PATH_BY_NAME[p].label}: req/s · × bare app" for p in paths],
                 rows)
    pairs = [("sdk", "py_shared", "the native guard against the same guard in Python, same trust store"),
             ("sdk", "py_literal", "the native guard against the literal Python guard (a trust store per client)"),
             ("sdk", "sdk_no_sniffio", "the native guard with `sniffio` installed against without it")]
    rows = []
    for num, den, label in pairs:
        if num in configs and den in configs:
            rows.append([label] + [_times(_served_ratio(results, stack, p, num, den)) for p in paths])
    if rows:
        out += [""] + _table(["paired ratio, same run"] + [PATH_BY_NAME[p].label for p in paths], rows)
    stack_rows = (results.get("stack") or {}).get("paths", {})
    if stack_rows:
        rows = []
        for c in configs:
            if c not in stack_rows.get("public", {}):
                continue
            rows.append([CONFIGS[c].label] + [_us(summary(stack_rows[p][c]["us"])) if c in stack_rows.get(p, {})
                                               else "-" for p in paths])
        out += ["", "CPU per request through the whole application, in process (µs, median and IQR):", ""]
        out += _table(["configuration"] + [PATH_BY_NAME[p].label for p in paths], rows)
    return out


def served_block(results, stack) -> list[str]:
    if stack in results.get("skipped_stacks", []):
        return [f"Not measured: {STACKS[stack].label} is not installed (`pip install .[bench]`)."]
    configs = results.get("served_configs", {}).get(stack, [])
    if not configs:
        return ["(not measured in this run)"]
    paths = list(results["served"][stack])
    rows = []
    for c in configs:
        cells = [CONFIGS[c].label]
        for p in paths:
            cells.append(f"{_rps(_served(results, stack, p, c))} · {_times(_served_ratio(results, stack, p, c, 'bare'))}")
        rows.append(cells)
    return _table(["configuration"] + [f"{PATH_BY_NAME[p].label}: req/s · × bare app" for p in paths], rows)


def guard_cpu_block(results) -> list[str]:
    gc = results.get("guard_cpu") or {}
    cpu = gc.get("cpu")
    if not cpu:
        return [f"Not measured ({_last_line(gc.get('error', 'no figures'))})."]
    paths = list(cpu)
    impls = [i for i in GUARD_CPU_IMPLS if i in cpu[paths[0]]]
    rows = [["minimal application alone (subtracted below)"] + [_us(cpu[p]["app"]["summary"], 2) for p in paths]]
    for i in impls:
        label = CONFIGS[i].label if i in CONFIGS else "no-op ASGI middleware"
        rows.append([label] + [_us(summary(cpu[p][i]["guard_us"]), 2) for p in paths])
    out = _table(["guard CPU per request, µs (median, IQR)"] + [PATH_BY_NAME[p].label for p in paths], rows)
    out += ["", f"{gc['reps']} loops of about {gc['loop_budget_ms']:.0f} ms of CPU each, guards alternating; each "
            "loop's figure less the minimal application's in the same round."]
    return out


def floods_block(results) -> list[str]:
    floods = (results.get("guard_cpu") or {}).get("floods")
    if not floods:
        return [MISSING_MW + "."]
    if "error" in floods:
        return [f"The floods failed: {_last_line(floods['error'])}"]
    out = []
    for name, row in floods.items():
        one = row.get("one_token", {})
        out.append(f"- {CONFIGS[name].label}, 1,000 concurrent requests with one token: "
                   f"{one.get('introspections')} introspection(s), answers {one.get('statuses')}, "
                   f"{one.get('seconds', 0):.2f} s.")
        rnd = row.get("random")
        if rnd:
            out.append(f"- {CONFIGS[name].label}, {rnd['tokens']:,} random tokens at once, twice: "
                       f"{rnd['introspections']:,} introspections, at most {rnd['peak_connections']} connections open "
                       f"at once ({rnd['connections_opened']} opened in all), answers "
                       + "; ".join(str(f["statuses"]) for f in rnd["floods"])
                       + f"; RSS {rnd['floods'][0]['rss_mib']:.1f} → {rnd['floods'][1]['rss_mib']:.1f} MiB.")
    return out


def engine_block(results) -> list[str]:
    engine = results.get("engine")
    if engine is None:
        return ["`bench/engine_bench.py` was not present when the figures were taken."]
    if "error" in engine and len(engine) == 1:
        return [f"`bench/engine_bench.py` failed: {_last_line(engine['error'])}"]
    rows = []
    for key, label in (("engine_cpu_asyncio_x1", "engine, asyncio, one at a time"),
                       ("engine_cpu_asyncio_x64", "engine, asyncio, 64 at a time"),
                       ("engine_cpu_uvloop_x1", "engine, uvloop, one at a time"),
                       ("engine_cpu_uvloop_x64", "engine, uvloop, 64 at a time"),
                       ("minimal_python_client_cpu_asyncio_x1",
                        "minimal keep-alive client in plain Python, asyncio, one at a time (the floor)"),
                       ("pooled_httpx_cpu_x1", "pooled httpx.AsyncClient, one at a time"),
                       ("pooled_httpx_cpu_x64", "pooled httpx.AsyncClient, 64 at a time")):
        if key in engine:
            rounds = ", ".join(f"{r:.1f}" for r in engine[key].get("rounds_us", []))
            rows.append([label, f"{engine[key]['median_us']:.1f}", rounds])
    out = ["bench/engine_bench.py (the engine's own benchmark, against a minimal peer in a child process): client "
           "CPU per introspection, distinct tokens, cache off.", ""]
    out += _table(["client", "µs per introspection (median)", "rounds"], rows)
    one, flood, cache = engine.get("one_token_1000_waiters"), engine.get("random_token_flood"), engine.get("cache")
    if one:
        out += ["", f"- 1,000 concurrent introspections of one token: {one['introspections_sent']} sent, "
                f"{one['requests_at_peer']} reached the peer."]
    if flood:
        out += [f"- {flood['rounds']} × {flood['tokens_per_round']:,} random tokens at once, max_introspections = "
                f"{flood['max_introspections']}: at most {flood['most_connections_open_at_peer']} connections open "
                f"at the peer, {flood['failures']} failures, RSS after each round "
                + ", ".join(f"{r:.1f}" for r in flood["rss_mib_after_each_round"]) + " MiB."]
    if cache:
        out += [f"- Cache: `cached()` hit {cache['cached_hit_ns']} ns, miss {cache['cached_miss_ns']} ns; an awaited "
                f"`introspect()` answered from the cache {cache['awaited_introspect_hit_ns']} ns."]
    return out


def degraded_block(results) -> list[str]:
    degraded = results.get("degraded")
    if degraded is None:
        return ["`bench/degraded.py` did not run."]
    if "error" in degraded and len(degraded) == 1:
        return [f"`bench/degraded.py` failed: {_last_line(degraded['error'])}"]
    rows = [[path, f"{degraded[path]['healthy_rps']:.0f}", f"{degraded[path]['stuck_rps']:.0f}",
             f"{degraded[path]['ratio']:.2f}", str(degraded[path]["failed"])] for path in ("public", "cached")]
    out = [f"bench/degraded.py: CentralAuthMiddleware (cache on, breaker_threshold "
           f"{degraded.get('breaker_threshold', 5)}) under uvicorn, its "
           f"central service healthy or accepting connections and never answering, with "
           f"{degraded['background_rate']:.0f} requests a second carrying new tokens in the background either way; "
           f"{degraded['connections']} closed-loop connections measure each path ({degraded['loadgen']}), "
           f"{degraded['rounds']} rounds of {degraded['seconds_per_run']:.0f} s per state (rps: medians; ratio: the "
           f"median of the rounds' ratios).", ""]
    out += _table(["path", "healthy rps", "stuck rps", "ratio", "failed"], rows)
    out += ["", f"- Background requests by status: healthy {degraded['background_statuses']['healthy']}, stuck "
            f"{degraded['background_statuses']['stuck']}.",
            f"- Load average before and after: {', '.join(f'{x:.2f}' for x in degraded['load_before'])} / "
            f"{', '.join(f'{x:.2f}' for x in degraded['load_after'])} on {degraded['cpus']} CPUs."]
    return out


def stack_block(results) -> list[str]:
    st = results.get("stack") or {}
    paths = st.get("paths")
    if not paths:
        return [f"Not measured ({_last_line(st.get('error', 'no figures'))})."]
    configs = list(next(iter(paths.values())))
    rows = []
    for c in configs:
        cells = [CONFIGS[c].label]
        for p, row in paths.items():
            values = row[c]["us"]
            bare = row.get("bare", {}).get("us", [])
            cells.append(f"{median(values):,.1f} · {_times(paired_ratios(bare, values))}")
        rows.append(cells)
    out = _table(["configuration"] + [f"{PATH_BY_NAME[p].label}: µs · × bare app" for p in paths], rows)
    out += ["", f"{st['reps']} loops of about {st['loop_budget_ms']:.0f} ms of CPU per configuration and path; "
            "the factor is the bare application's CPU per request over this configuration's, paired per loop "
            "(a throughput-equivalent ratio)."]
    return out


def micro_block(results) -> list[str]:
    micro = results.get("micro") or {}
    if "guard" not in micro:
        return [f"Not measured ({_last_line(micro.get('error', 'no figures'))})."]
    return _micro_tables(micro)


def little_and_anomalies(results) -> list[str]:
    out = []
    if results.get("little"):
        cells = [f"{k}: " + ", ".join(f"{a:.1f}→{b:.1f}" for a, b in v) for k, v in results["little"].items()]
        out += [f"Runs that completed fewer than {results['short_run_threshold']} requests per connection are "
                "estimated with Little's law (connections ÷ mean latency, every connection being busy all the time) "
                "instead of the count of completed requests, which loses up to one request in flight per connection "
                "at each end of a run.", "",
                "<details><summary>Such runs (counted → estimated req/s)</summary>", "",
                "; ".join(cells) + ".", "", "</details>"]
    if results.get("anomalies"):
        out += ["", "Anomalies seen under load:", ""] + [f"- {a}" for a in results["anomalies"]]
    return out or ["No failed requests and no run too short to count."]


def run_block(results) -> list[str]:
    meta = results["meta"]
    load = results.get("load_during") or []
    out = [f"Figures from one run started {meta['started_at']} ({meta['duration_s'] / 60:.1f} minutes), "
           f"`{meta['command']}`."]
    if meta.get("quick"):
        out[0] += " **A quick run** (few, short repetitions): a check of the harness, not figures to quote."
    out.append("")
    out.append(f"Machine load (1-minute load average): {meta['load_before'][0]:.2f} at the start, "
               + (f"{min(load):.2f}–{max(load):.2f} during the served runs, " if load else "")
               + f"{meta['load_after'][0]:.2f} at the end, on {meta['machine']['cores']} cores shared with other "
               "work: absolute figures drift; the paired ratios within one run are what to read.")
    for stack, use in (results.get("machine_use") or {}).items():
        out.append("")
        out.append(f"During the served runs on {STACKS[stack].label}, the machine's {use['cores']} cores were busy "
                   f"{use['busy_cores']:.2f} cores' worth on average: this run {use['own_cores']:.2f}, other work "
                   f"{use['other_cores']:.2f}.")
    if results.get("skipped"):
        out += ["", "Configurations not available in this run: "
                + ", ".join(CONFIGS[c].label for c in results["skipped"]) + "."]
    return out


def setup_block(results) -> list[str]:
    meta = results["meta"]
    m, v = meta["machine"], meta["versions"]
    plan = results["plan"]
    out = [
        f"- Machine: {m['cpu']}, {m['cores']} cores, {m['memory']}{', ' + m['virtual'] if m['virtual'] else ''}; "
        f"{m['os']}; {m['python']}.",
        "- Software: " + ", ".join(f"{k} {val}" for k, val in v.items()) + ".",
        "- Configurations (bench/bench_service.py; routes declared before any middleware):",
    ]
    out += [f"  - {c.label}: {c.description}" for c in CONFIGS.values()]
    out += [
        "- Servers: uvicorn on 127.0.0.1, one worker each, no access log.",
    ]
    out += [f"  - {s.label}: " + "; ".join(CONFIGS[c].label for c in results["served_configs"][s.name]) + "."
            for s in STACKS.values() if s.name in results.get("served_configs", {})]
    out += [
        "- Paths: " + "; ".join(f"{p.label}: `GET {p.url_path}`" + "".join(
            f" with `{k}: {v[:20]}…`" if len(v) > 20 else f" with `{k}: {v}`" for k, v in p.headers.items())
            + (" with `Authorization: Bearer <new token>`" if p.unique_token else "")
            for p in PATH_BY_NAME.values()) + ". Every server's answer on every served path is checked before the "
        "load starts.",
        "- Central service: testing/fake_central.py in a process of its own (on uvloop when installed), answering "
        "every introspection at once with an active session.",
        f"- Load: {meta['loadgen']}" + (f" ({meta['wrk_version']})" if meta.get("wrk_version") else "")
        + f"; {meta['loader']}. The introspected path sends a new token in every request (bench/unique_token.lua).",
        f"- Pinning: {meta['pinning']}.",
        f"- Same-time runs: per stack, for each path in turn, every server loaded at once for {plan['seconds']} s; "
        f"{plan['reps']} rounds, path order and start order rotated each round, after a {plan['warmup_seconds']} s "
        "warm-up per path. Ratios are computed per run (paired), then the median is taken, with the range.",
    ]
    return out


def raw_block(results) -> list[str]:
    out = ["<details><summary>Requests per second of every run, in run order</summary>", "", "```"]
    for stack, paths in results.get("served", {}).items():
        for path, series in paths.items():
            for config, values in series.items():
                out.append(f"{stack:8s} {path:13s} {config:20s} " + " ".join("-" if x is None else f"{x:.0f}"
                                                                          for x in values))
    out += ["```", "", "</details>"]
    if results.get("registration_log"):
        out += ["", "Start-up output of the middleware's service, showing that its registration reached the central "
                "service:", "", "```"] + results["registration_log"] + ["```"]
    return out


def profiles_block(results) -> list[str]:
    profiles = results.get("profiles")
    return _profile_section(profiles) if profiles else ["No profiles in this run."]


def _micro_tables(micro: dict) -> list[str]:
    out = []
    impls = [i for i in ("native", "python") if any(i in row for row in micro["guard"].values())]
    for title, table in (("bare response records (the guard's own work)", micro["guard"]),
                         ("Starlette's real response classes", micro["guard_framework_responses"])):
        out += [f"**{title}**", ""]
        out.append("| path | " + " | ".join(f"{i} ns/call (IQR)" for i in impls)
                   + " | reference ns/call | native/python | native/python above the reference | outcome |")
        out.append("|---|" + "---|" * (len(impls) + 4))
        for case, row in table.items():
            cells = [f"{row[i]['median']:,.0f} ({row[i]['q1']:,.0f}–{row[i]['q3']:,.0f})" for i in impls]
            cells.append(f"{row['reference']['median']:,.0f}")
            cells.append(_fmt_ratio_stats(row.get("ratio")))
            cells.append(_fmt_ratio_stats(row.get("ratio_above_reference")))
            outcome = ", ".join(sorted(set(row["outcome"].values())))
            if row.get("mismatch"):
                outcome = "**differ**: " + str(row["outcome"])
            out.append(f"| {MICRO_LABELS[case]} | " + " | ".join(cells) + f" | {outcome} |")
        out.append("")
    gs = micro["get_secret"]
    cells = ", ".join(f"{i} {gs[i]['median']:,.0f} ns ({gs[i]['q1']:,.0f}–{gs[i]['q3']:,.0f})"
                      for i in ("native", "python") if i in gs)
    out.append(f"**`get_secret(\"HALVO_SERVICE_SECRET\")` cache hits** (the pure-Python lookup behind "
               f"`functools.lru_cache(maxsize=128)` for comparison): {cells}"
               + (f"; native/python {_fmt_ratio_stats(gs['ratio'])}" if "ratio" in gs else "") + ".")
    out.append("")
    if micro.get("pieces"):
        out += ["**Costs that both guards pay** (CPU ns per call, median):", ""]
        out += [f"- {p['label']}: {p['median']:,.0f} ns" for p in micro["pieces"].values()]
        out.append("")
    out.append(f"{micro['reps']} loops of about {micro['loop_budget_ms']:.0f} ms CPU per figure, the implementations "
               "alternating; ratios are the medians of the per-loop (paired) ratios, with their range. The "
               "reference is the cheapest `async def` with the same ending (only `return await call_next(request)`, "
               "or only `return` of a prebuilt answer): every guard pays at least that per call here.")
    return out


def _fmt_ratio_stats(s) -> str:
    if not s:
        return "-"
    return f"{s['median']:.3f} ({s['min']:.3f}–{s['max']:.3f})"


def _profile_section(profiles: dict) -> list[str]:
    out = []
    for key, prof in profiles.items():
        stack, config, path = key.split("/")
        out += [f"### {CONFIGS[config].label}, {PATH_BY_NAME[path].label}, {STACKS[stack].label}, under load", ""]
        if not prof or "error" in prof or not prof.get("samples"):
            out += [f"No profile: {prof.get('error') if prof else 'no samples'}", ""]
            continue
        native = " with native frames" if prof.get("native_frames") else ""
        out += [f"py-spy{native}, {prof['samples']:,} samples of the server process while one load generator "
                "drives it alone (idle time excluded).", ""]
        out += ["| where (each sample counted once, first matching row) | share |", "|---|---|"]
        out += [f"| {label} | {pct:.1f}% |" for label, pct in prof["buckets"]]
        out += ["", "<details><summary>Top functions: inclusive and self time</summary>", "",
                "| function (inclusive) | share | function (self) | share |", "|---|---|---|---|"]
        rows = max(len(prof["inclusive"]), len(prof["self"]))
        for i in range(rows):
            inc = prof["inclusive"][i] if i < len(prof["inclusive"]) else ("", 0)
            own = prof["self"][i] if i < len(prof["self"]) else ("", 0)
            out.append(f"| `{inc[0]}` | {inc[1]:.1f}% | `{own[0]}` | {own[1]:.1f}% |")
        out += ["", "</details>", ""]
    return out



# --------------------------------------------------------------------------- plot


COLORS = {
    "bare": "#8c8c8c", "noop_http": "#4c72b0", "noop_asgi": "#64b5cd", "py_literal": "#dd8452",
    "py_shared": "#c44e52", "sdk": "#55a868", "sdk_no_sniffio": "#8fd19e", "mw": "#8172b3", "mw_cache": "#b2a3e0",
    "mw_metrics": "#5a4e8c", "mw_cache_metrics": "#d4cbef",
    "py_asgi_httpx": "#937860", "py_asgi_httpx_cache": "#c9b19a", "py_asgi_aiohttp": "#da8bc3",
}


def plot(results: dict, png: Path) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    stacks = [s for s in ("asyncio", "uvloop") if results.get("served", {}).get(s)]
    if not stacks:
        return False
    fig, axes = plt.subplots(2, 2, figsize=(15, 12))
    for ax, stack in zip(axes[0], stacks + [None]):
        if stack is None:
            ax.axis("off")
            continue
        configs = [c for c in results["served_configs"][stack] if c != "bare"]
        paths = list(results["served"][stack])
        width = 0.85 / max(1, len(configs))
        for i, c in enumerate(configs):
            xs, ys, lo, hi = [], [], [], []
            for j, p in enumerate(paths):
                s = summary(_served_ratio(results, stack, p, c, "bare"))
                if not s:
                    continue
                xs.append(j + (i - (len(configs) - 1) / 2) * width)
                ys.append(s["median"])
                lo.append(s["median"] - s["min"])
                hi.append(s["max"] - s["median"])
            ax.bar(xs, ys, width, yerr=[lo, hi], capsize=1.5, color=COLORS[c], label=CONFIGS[c].label)
        for t in TARGETS:
            if t.kind == "served" and t.stack == stack and t.den == "bare" and t.path in paths:
                j = paths.index(t.path)
                ax.hlines(t.bound, j - 0.45, j + 0.45, colors="red", linestyles="--", linewidth=0.8)
        ax.axhline(1.0, color="black", linewidth=0.6)
        ax.set_yscale("log")
        ax.set_xticks(range(len(paths)))
        ax.set_xticklabels([PATH_BY_NAME[p].label.replace(" (", "\n(") for p in paths], fontsize=8)
        ax.set_ylabel("throughput ÷ bare app (paired, same run)")
        ax.set_title(f"served: {STACKS[stack].label} (red: targets)", fontsize=10)
        ax.grid(axis="y", alpha=0.3, which="both")
        ax.legend(fontsize=7, ncol=3, loc="upper center", bbox_to_anchor=(0.5, -0.12), frameon=False)

    ax = axes[1][0]
    stack_rows = (results.get("stack") or {}).get("paths", {})
    configs = [c for c in LIKE_FOR_LIKE if c in stack_rows.get("public", {})]
    paths = [p for p in ("public", "no_token", "introspected") if p in stack_rows]
    if configs and paths:
        width = 0.85 / len(configs)
        for i, c in enumerate(configs):
            xs = [j + (i - (len(configs) - 1) / 2) * width for j in range(len(paths))]
            ys = [median(stack_rows[p][c]["us"]) for p in paths]
            ax.bar(xs, ys, width, color=COLORS[c], label=CONFIGS[c].label)
        ax.set_yscale("log")
        ax.set_xticks(range(len(paths)))
        ax.set_xticklabels([PATH_BY_NAME[p].label.replace(" (", "\n(") for p in paths], fontsize=8)
        ax.set_ylabel("CPU µs per request, whole application (in process)")
        ax.set_title("like for like: add_central_auth and the same guard in Python", fontsize=10)
        ax.grid(axis="y", alpha=0.3, which="both")
        ax.legend(fontsize=7, ncol=3, loc="upper center", bbox_to_anchor=(0.5, -0.12), frameon=False)
    else:
        ax.axis("off")

    ax = axes[1][1]
    cpu = (results.get("guard_cpu") or {}).get("cpu", {})
    if cpu:
        paths = list(cpu)
        impls = [i for i in GUARD_CPU_IMPLS if i in cpu[paths[0]]]
        width = 0.85 / len(impls)
        for i, name in enumerate(impls):
            xs = [j + (i - (len(impls) - 1) / 2) * width for j in range(len(paths))]
            ys = [max(0.01, median(cpu[p][name]["guard_us"])) for p in paths]
            ax.bar(xs, ys, width, color=COLORS.get(name, "#64b5cd"),
                   label=CONFIGS[name].label if name in CONFIGS else name)
        ax.set_yscale("log")
        ax.set_xticks(range(len(paths)))
        ax.set_xticklabels([PATH_BY_NAME[p].label.replace(" (", "\n(") for p in paths], fontsize=8)
        ax.set_ylabel("guard CPU µs per request (in process)")
        ax.set_title("the ASGI guards alone, in process (less the minimal application)", fontsize=10)
        ax.grid(axis="y", alpha=0.3, which="both")
        ax.legend(fontsize=7, ncol=3, loc="upper center", bbox_to_anchor=(0.5, -0.12), frameon=False)
    else:
        ax.axis("off")
    fig.suptitle("halvo_auth_sdk guards: cost to a FastAPI service", fontsize=12)
    fig.tight_layout(rect=(0, 0, 1, 0.96))
    fig.savefig(png, dpi=100)
    plt.close(fig)
    return True


# --------------------------------------------------------------------------- the document


BLOCKS = {
    "run": run_block,
    "targets": targets_block,
    "like_for_like": like_for_like_block,
    "served_asyncio": lambda r: served_block(r, "asyncio"),
    "served_uvloop": lambda r: served_block(r, "uvloop"),
    "served_notes": little_and_anomalies,
    "guard_cpu": guard_cpu_block,
    "floods": floods_block,
    "engine": engine_block,
    "degraded": degraded_block,
    "stack": stack_block,
    "micro": micro_block,
    "profiles": profiles_block,
    "setup": setup_block,
    "raw": raw_block,
}


def render(results: dict, has_plot: bool, png_name: str) -> str:
    template = TEMPLATE.read_text()

    def fill(match: re.Match) -> str:
        name = match.group(1)
        if name == "plot":
            return f"![benchmark plot]({png_name})" if has_plot else "(no plot: matplotlib is not installed)"
        if name not in BLOCKS:
            raise KeyError(f"the template names an unknown block {{{{{name}}}}}")
        return "\n".join(BLOCKS[name](results))

    return without_local_paths(re.sub(r"\{\{(\w+)\}\}", fill, template))


def write_from(json_path: Path, out_dir: Path) -> None:
    results = json.loads(Path(json_path).read_text())
    out_dir.mkdir(parents=True, exist_ok=True)
    png = out_dir / "benchmarks.png"
    has_plot = plot(results, png)
    (out_dir / "benchmarks.md").write_text(render(results, has_plot, png.name))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    repo = BENCH_DIR.parent
    parser.add_argument("--json", default=str(repo / "docs" / "benchmarks.json"))
    parser.add_argument("--out-dir", default=str(repo / "docs"))
    args = parser.parse_args(argv)
    write_from(Path(args.json), Path(args.out_dir))
    return 0


if __name__ == "__main__":
    sys.exit(main())
