"""Writes docs/benchmarks.md and its plot from the figures of one harness run."""

from __future__ import annotations

import os
import re
from pathlib import Path

from bench_service import CONFIGS

PATH_LABELS = {
    "public": "public (/health)",
    "no_token": "guarded, no token (401)",
    "browser": "browser, no token (redirect)",
    "token": "guarded, valid token (introspected)",
}
MICRO_LABELS = {
    "public": "public (/health)",
    "internal": "internal (/__halvo__/routes)",
    "no_token": "no token (401)",
    "browser": "no token, browser (redirect)",
    "token": "token, introspected (fake httpx)",
}
RATIOS = [("d", "b"), ("d", "c"), ("d", "a"), ("d", "e")]
TARGETS = {("public", "d", "b"): 0.97, ("token", "d", "c"): 10.0}
MICRO_TARGET = 0.8


def _stats(values):
    from run_bench import summary

    return summary(values) if values else None


def _paired(series, num, den):
    return [n / d for n, d in zip(series.get(num, []), series.get(den, [])) if n is not None and d]


def _fmt_rps(s) -> str:
    if not s:
        return "-"
    return f"{s['median']:,.0f} ({s['min']:,.0f}–{s['max']:,.0f})"


def _fmt_ratio(values) -> str:
    if not values:
        return "-"
    s = _stats(values)
    return f"{s['median']:.3f} ({s['min']:.3f}–{s['max']:.3f})"


def _stack_ratios(results, path, num, den) -> list[float]:
    """Throughput-equivalent ratios (den's CPU per request over num's), paired per loop."""
    row = results.get("stack", {}).get("paths", {}).get(path, {})
    if num not in row or den not in row:
        return []
    return [d / n for n, d in zip(row[num]["us"], row[den]["us"]) if n]


def _stack_table(results: dict, configs: list[str]) -> list[str]:
    stack = results["stack"]["paths"]
    ratio_cols = [(n, d) for n, d in RATIOS if n in configs and d in configs]
    head = "| path | " + " | ".join(f"({c}) µs" for c in configs)
    head += "".join(f" | ({n})/({d})" for n, d in ratio_cols) + " |"
    lines = [head, "|" + "---|" * (1 + len(configs) + len(ratio_cols))]
    for path, row in stack.items():
        cells = []
        for c in configs:
            s = _stats(row[c]["us"])
            cells.append(f"{s['median']:,.1f} ({s['q1']:,.1f}–{s['q3']:,.1f})")
        cells += [_fmt_ratio(_stack_ratios(results, path, n, d)) for n, d in ratio_cols]
        lines.append(f"| {PATH_LABELS[path]} | " + " | ".join(cells) + " |")
    return lines


def _rps_table(phase: dict, configs: list[str]) -> list[str]:
    head = "| path | " + " | ".join(f"({c}) {CONFIGS[c]}" for c in configs)
    ratio_cols = [(n, d) for n, d in RATIOS if n in configs and d in configs]
    head += "".join(f" | ({n})/({d})" for n, d in ratio_cols) + " |"
    lines = [head, "|" + "---|" * (1 + len(configs) + len(ratio_cols))]
    for path, series in phase.items():
        cells = [_fmt_rps(_stats(series[c])) for c in configs]
        cells += [_fmt_ratio(_paired(series, n, d)) for n, d in ratio_cols]
        lines.append(f"| {PATH_LABELS[path]} | " + " | ".join(cells) + " |")
    return lines


def _targets(results: dict) -> list[str]:
    lines = ["| target | served, same-time (judged) | served, one-by-one | application stack in process | met |",
             "|---|---|---|---|---|"]
    configs = results["configs"]
    for (path, num, den), floor in TARGETS.items():
        if num not in configs or den not in configs:
            continue
        ratios = _paired(results["same_time"][path], num, den)
        seq = _paired(results["one_by_one"][path], num, den)
        stack = _stack_ratios(results, path, num, den)
        met = "not measured" if not ratios else ("yes" if _stats(ratios)["median"] >= floor else "**no**")
        lines.append(
            f"| {PATH_LABELS[path]}: ({num}) ≥ {floor:g} × ({den}) | {_fmt_ratio(ratios)} | {_fmt_ratio(seq)} | "
            f"{_fmt_ratio(stack)} | {met} |"
        )
    micro = results.get("micro", {}).get("guard", {})
    for case, row in micro.items():
        if "ratio" not in row:
            continue
        median = row["ratio"]["median"]
        lines.append(
            f"| guard CPU per call, {MICRO_LABELS[case]}: native ≤ {MICRO_TARGET} × pure Python | micro-benchmark: "
            f"{median:.3f} ({row['ratio']['min']:.3f}–{row['ratio']['max']:.3f}) | | | "
            f"{'yes' if median <= MICRO_TARGET else '**no**'} |"
        )
    return lines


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
        config, path = key.split("/")
        out += [f"### ({config}) {CONFIGS[config]}, {PATH_LABELS[path]}, under load", ""]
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


def _median_ratio(results, phase, path, num, den):
    values = _paired(results[phase][path], num, den) if num in results["configs"] and den in results["configs"] else []
    return _stats(values)["median"] if values else None


def _bucket(profiles, key, prefix):
    prof = (profiles or {}).get(key) or {}
    return sum(pct for label, pct in prof.get("buckets", []) if label.startswith(prefix))


def _findings(results: dict) -> list[str]:
    out = []
    r = lambda path, n, d: _median_ratio(results, "same_time", path, n, d)  # noqa: E731
    profiles = results.get("profiles")
    pieces = results.get("micro", {}).get("pieces", {})

    db, eb, de = r("public", "d", "b"), r("public", "e", "b"), r("public", "d", "e")
    if db is not None:
        line = (f"- **Public path.** The SDK guard keeps {db:.3f} of the no-op middleware's throughput "
                f"(target 0.97).")
        if eb is not None and de is not None:
            line += (f" The control (e), the no-op middleware that only reads `request.url.path`, keeps {eb:.3f}; "
                     f"the guard against the control: {de:.3f}. So of the guard's gap to (b), about "
                     f"{max(0.0, 1 - eb):.1%} of (b)'s throughput is the price of reading the request's URL and "
                     f"{max(0.0, eb - db):.1%} is the guard's own code.")
        sdb, seb, sde = (_stats(_stack_ratios(results, "public", n, d)) for n, d in (("d", "b"), ("e", "b"), ("d", "e")))
        if sdb and seb and sde:
            line += (f" The application stack alone, measured in process, gives (d)/(b) "
                     f"{sdb['median']:.3f}, (e)/(b) {seb['median']:.3f}, (d)/(e) {sde['median']:.3f}.")
        if "request_url_path" in pieces and "new_request" in pieces:
            line += (f" Starlette builds the URL object on the first read of `request.url` "
                     f"({pieces['request_url_path']['median'] - pieces['new_request']['median']:,.0f} ns here: host "
                     "header parsing, `urlunsplit`, `urlsplit`), on the `Request` object that BaseHTTPMiddleware "
                     "makes for the middleware; (a) and (b) never read it. The guard's path tests are specified on "
                     "`request.url.path`, so every implementation of this guard pays it.")
        out.append(line)

    dc, db_t = r("token", "d", "c"), r("token", "d", "b")
    if dc is not None:
        line = f"- **Introspected path.** The SDK guard serves {dc:.1f} × the pure-Python guard's requests (target ≥ 10)."
        c_create = _bucket(profiles, "c/token", "creating the httpx.AsyncClient")
        d_create = _bucket(profiles, "d/token", "creating the httpx.AsyncClient")
        d_post = _bucket(profiles, "d/token", "the introspection POST")
        d_mw = _bucket(profiles, "d/token", "BaseHTTPMiddleware")
        if c_create:
            line += (f" The pure-Python guard spends {c_create:.0f}% of its CPU creating `httpx.AsyncClient(timeout=3)`: "
                     "each one builds an SSL context and parses the CA bundle, even for a plain-HTTP URL. The SDK guard "
                     f"gives every client one shared SSL context (client creation: {d_create:.0f}% of its CPU); its time "
                     f"goes to the introspection exchange itself ({d_post:.0f}%: a new connection, request and answer "
                     f"through httpx and httpcore) and to Starlette's BaseHTTPMiddleware ({d_mw:.0f}%).")
        if db_t is not None:
            line += (f" Against the no-op middleware the introspected request keeps {db_t:.2f} of the throughput: "
                     "one outbound HTTP exchange (and client) per request is what the behaviour asks for; results "
                     "are not cached.")
        out.append(line)

    nb, nc = r("no_token", "d", "b"), r("no_token", "d", "c")
    bb, bc = r("browser", "d", "b"), r("browser", "d", "c")
    if nb is not None and nc is not None:
        out.append(f"- **No token.** Both guards answer themselves without running the endpoint, so they beat (b) "
                   f"({nb:.2f} × (b) for the 401, {bb:.2f} × for the redirect); the SDK guard against the pure-Python "
                   f"one: {nc:.3f} and {bc:.3f}. The answers are mostly Starlette's response classes and, for the "
                   "redirect, `urllib.parse.quote` of the request URL"
                   + (f" ({pieces['json_response']['median']:,.0f}, {pieces['redirect_response']['median']:,.0f} and "
                      f"{pieces['quote']['median']:,.0f} ns)" if pieces else "") + ", the same code for both.")

    micro = results.get("micro", {}).get("guard", {})
    ratios = {case: row["ratio"]["median"] for case, row in micro.items() if "ratio" in row}
    above = {case: row["ratio_above_reference"]["median"] for case, row in micro.items()
             if "ratio_above_reference" in row}
    if ratios:
        text = ", ".join(f"{MICRO_LABELS[c].split(' (')[0]} {v:.2f}" for c, v in ratios.items())
        line = (f"- **Micro-benchmarks.** Native CPU per call against the pure-Python guard: {text} (target ≤ 0.8)")
        if above:
            line += ("; counting only what each costs above the reference coroutine: "
                     + ", ".join(f"{MICRO_LABELS[c].split(' (')[0]} {v:.2f}" for c, v in above.items()))
        line += (". The guard's behaviour is a chain of calls on outside objects (the request's `url`, `headers`, "
                 "`cookies` and `state`, `str` methods, `dict.get`, the response classes, the client's methods, "
                 "`call_next`), and most of the CPU on every path goes to those calls and to the coroutine protocol, "
                 "which cost the same from either guard. The glue that native code can make cheaper is a small share: "
                 "on CPython 3.11 the pure-Python guard's attribute reads and method calls run as specialised "
                 "bytecode with inline caches, while the native guard makes the same calls through the generic C API "
                 "(`PyObject_GetAttr`, `PyObject_VectorcallMethod`), which costs about as much per call.")
        out.append(line)
    return ["## Reading the figures", ""] + out + [""] if out else []


def plot(results: dict, png: Path) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    configs = results["configs"]
    paths = results["paths"]
    colors = {"a": "#8c8c8c", "b": "#4c72b0", "c": "#dd8452", "d": "#55a868", "e": "#8172b3"}
    has_micro = "micro" in results
    fig, axes = plt.subplots(2, 2, figsize=(13, 9))
    width = 0.8 / len(configs)
    for ax, phase, title in ((axes[0][0], "same_time", "all servers loaded at the same time (shared core)"),
                             (axes[0][1], "one_by_one", "one server at a time")):
        for i, config in enumerate(configs):
            xs, ys, lo, hi = [], [], [], []
            for j, path in enumerate(paths):
                s = _stats(results[phase][path][config])
                if not s:
                    continue
                xs.append(j + (i - (len(configs) - 1) / 2) * width)
                ys.append(s["median"])
                lo.append(s["median"] - s["min"])
                hi.append(s["max"] - s["median"])
            ax.bar(xs, ys, width, yerr=[lo, hi], capsize=2, color=colors[config],
                   label=f"({config}) {CONFIGS[config]}")
        ax.set_yscale("log")
        ax.set_xticks(range(len(paths)))
        ax.set_xticklabels([PATH_LABELS[p].replace(" (", "\n(") for p in paths], fontsize=8)
        ax.set_ylabel("requests/s (median, bars: min–max)")
        ax.set_title(title, fontsize=10)
        ax.grid(axis="y", alpha=0.3, which="both")
    handles, labels = axes[0][0].get_legend_handles_labels()

    ax = axes[1][0]
    ratio_cols = [(n, d) for n, d in RATIOS if n in configs and d in configs]
    rwidth = 0.8 / max(1, len(ratio_cols))
    for i, (n, d) in enumerate(ratio_cols):
        xs, ys, lo, hi = [], [], [], []
        for j, path in enumerate(paths):
            values = _paired(results["same_time"][path], n, d)
            if not values:
                continue
            s = _stats(values)
            xs.append(j + (i - (len(ratio_cols) - 1) / 2) * rwidth)
            ys.append(s["median"])
            lo.append(s["median"] - s["min"])
            hi.append(s["max"] - s["median"])
        ax.bar(xs, ys, rwidth, yerr=[lo, hi], capsize=2, label=f"({n})/({d})",
               color=colors[d])
    for (path, n, d), floor in TARGETS.items():
        if path in paths and (n, d) in ratio_cols:
            j = paths.index(path)
            ax.hlines(floor, j - 0.45, j + 0.45, colors="red", linestyles="--")
            ax.annotate(f"target ({n})/({d}) ≥ {floor:g}", (j, floor), textcoords="offset points",
                        xytext=(0, 9), ha="center", fontsize=7, color="red")
    ax.axhline(1.0, color="black", linewidth=0.6)
    ax.set_yscale("log")
    ax.set_xticks(range(len(paths)))
    ax.set_xticklabels([PATH_LABELS[p].replace(" (", "\n(") for p in paths], fontsize=8)
    ax.set_ylabel("throughput ratio (paired, same-time)")
    ax.set_title("ratios of the SDK guard (d) to the others", fontsize=10)
    if ratio_cols:
        ax.legend(fontsize=8)
    ax.grid(axis="y", alpha=0.3, which="both")

    ax = axes[1][1]
    if has_micro:
        micro = results["micro"]["guard"]
        cases = list(micro)
        impls = [i for i in ("native", "python") if any(i in micro[c] for c in cases)]
        mwidth = 0.8 / len(impls)
        for i, impl in enumerate(impls):
            xs = [j + (i - (len(impls) - 1) / 2) * mwidth for j in range(len(cases))]
            ys = [micro[c][impl]["median"] for c in cases]
            lo = [micro[c][impl]["median"] - micro[c][impl]["q1"] for c in cases]
            hi = [micro[c][impl]["q3"] - micro[c][impl]["median"] for c in cases]
            ax.bar(xs, ys, mwidth, yerr=[lo, hi], capsize=2,
                   color={"native": colors["d"], "python": colors["c"]}[impl],
                   label={"native": "SDK guard (native)", "python": "pure-Python guard"}[impl])
        ax.plot(range(len(cases)), [micro[c]["reference"]["median"] for c in cases], "k_", markersize=28,
                label="reference: cheapest coroutine, same ending")
        ax.set_xticks(range(len(cases)))
        ax.set_xticklabels([MICRO_LABELS[c].replace(" (", "\n(") for c in cases], fontsize=7)
        ax.set_ylabel("CPU ns per call (median, bars: IQR)")
        ax.set_title("micro-benchmark: the guard coroutine alone", fontsize=10)
        ax.legend(fontsize=8)
        ax.grid(axis="y", alpha=0.3)
    else:
        ax.axis("off")
    fig.suptitle("halvo_auth_sdk request guard: cost to a FastAPI service", fontsize=12)
    fig.legend(handles, labels, loc="upper center", ncol=len(configs), fontsize=8, bbox_to_anchor=(0.5, 0.965),
               frameon=False)
    fig.tight_layout(rect=(0, 0, 1, 0.94))
    fig.savefig(png, dpi=110)
    plt.close(fig)
    return True


def write(results: dict, md: Path, png: Path) -> None:
    meta = results["meta"]
    configs = results["configs"]
    plan = results["plan"]
    m = meta["machine"]
    v = meta["versions"]
    has_plot = plot(results, png)
    lines = [
        "# Benchmarks: what the request guard costs a service",
        "",
        "Generated by `bench/run_bench.py`; every figure below comes from one run "
        f"(started {meta['started_at']}, {meta['duration_s'] / 60:.1f} minutes). Do not edit by hand: run the "
        "harness again.",
        "",
        f"Command: `{meta['command']}` (the same as `make bench`, which installs the package first).",
        "",
    ]
    if {"b", "d"} <= set(configs) or "micro" in results:
        lines += ["## Targets", ""] + _targets(results) + [""]
    lines += _findings(results)
    lines += [
        "## Set-up",
        "",
        f"- Machine: {m['cpu']}, {m['cores']} cores, {m['memory']}{', ' + m['virtual'] if m['virtual'] else ''}; "
        f"{m['os']}; {m['python']}. A shared machine: load average "
        f"{meta['load_before'][0]:.2f} at the start, {meta['load_after'][0]:.2f} at the end "
        "(other people's work runs on the same cores, so absolute figures drift; the paired ratios are what to read).",
        f"- Software: halvo-auth-sdk {v['halvo-auth-sdk']}, FastAPI {v['fastapi']}, Starlette {v['starlette']}, "
        f"uvicorn {v['uvicorn']}, h11 {v['h11']}, httpx {v['httpx']}, httpcore {v['httpcore']}, anyio {v['anyio']}.",
        "- Configurations, one FastAPI service each (bench/bench_service.py), routes declared before any middleware:",
    ]
    lines += [f"  - ({c}) {CONFIGS[c]}" + {
        "a": "",
        "b": ": `@app.middleware(\"http\")` whose body is `return await call_next(request)`",
        "c": ": bench/pure_guard.py, an `async def` middleware with one `httpx.AsyncClient(timeout=3)` per introspected request",
        "d": ": `halvo_auth_sdk.middleware.add_central_auth(app)`",
        "e": " (control): the middleware of (b) with `request.url.path` read first, as every guard must; "
             "Starlette builds the request's URL object on that first read",
    }[c] for c in configs]
    uv = meta["uvicorn"]
    lines += [
        f"- Server: uvicorn on 127.0.0.1, {uv['workers']} worker, loop `{uv['loop']}`, http `{uv['http']}`, "
        "no access log; the same for every configuration.",
        "- Paths: public `GET /health`; guarded without token `GET /orders` (the guards answer 401; (a) and (b) "
        "serve the endpoint); browser without token `GET /orders?page=2` with `Accept: text/html,...` (the guards "
        "redirect to the login page); with a valid token `GET /orders` with `Authorization: Bearer ...` (the guards "
        "introspect it, then serve the endpoint). Every configuration's answer on every path is checked before the "
        "load starts.",
        "- Central service: testing/fake_central.py (behaviour \"central\"), an asyncio HTTP/1.1 server that answers every POST at once with "
        "`{\"active\": true, \"user\": \"bench\", \"roles\": []}`.",
        f"- Load: {meta['loadgen']}"
        + (f" ({meta['wrk_version']})" if meta.get("wrk_version") else "")
        + f"; {meta['loader']}.",
        f"- Pinning: {meta['pinning']}.",
        f"- Same-time runs: for each path in turn, all servers loaded together for {plan['same_time_seconds']} s; "
        f"{plan['same_time_reps']} rounds, path order and start order rotated each round. Sharing one core, each "
        "server gets an equal share of it, so the ratio of two servers' throughputs within one run is the inverse "
        "ratio of their CPU cost per request, and drift of the CPU's speed hits both alike. Ratios are computed per "
        "run (paired), then the median is taken.",
        f"- One-by-one runs: each (configuration, path) alone for {plan['one_by_one_seconds']} s, "
        f"{plan['one_by_one_reps']} rounds in shuffled order; absolute throughput of one server on one core.",
        f"- Warm-up: {plan['warmup_seconds']} s per path before measuring.",
        "",
        "## Requests per second",
        "",
        "Median over the runs, with (min–max). Ratio columns: median of the paired ratios, with (min–max).",
        "",
        "### All servers loaded at the same time, sharing one core",
        "",
    ]
    lines += _rps_table(results["same_time"], configs)
    lines += ["", "### One server at a time", ""]
    lines += _rps_table(results["one_by_one"], configs)
    lines += [""]
    if results.get("little"):
        cells = []
        for phase, entries in results["little"].items():
            for cell, pairs in entries.items():
                path, config = cell.split("/")
                counted = ", ".join(f"{c:.1f}→{l:.1f}" for c, l in pairs)
                cells.append(f"{phase.replace('_', '-')} ({config}) {path}: {counted}")
        lines += [
            f"Runs that completed fewer than {results['short_run_threshold']} requests per connection are "
            "estimated with Little's law (connections / mean latency, every connection being busy all the time) "
            "instead of the completed-request count, which loses up to one in-flight request per connection at "
            "the end of a run. Such runs (counted → estimated requests/s): " + "; ".join(cells) + ".",
            "",
        ]
    if results.get("anomalies"):
        lines += ["Anomalies seen during the load (failed requests):", ""]
        lines += [f"- {a}" for a in results["anomalies"]] + [""]
    if results.get("stack"):
        st = results["stack"]
        lines += [
            "### The application stack alone, in process",
            "",
            "bench/asgi_bench.py: each configuration called as an ASGI application on one event loop, with the "
            "same requests, no server and no sockets (the introspection still goes to the peer); CPU time of the "
            f"thread per request, median (IQR) of {st['reps']} loops of about {st['loop_budget_ms']:.0f} ms each, "
            "configurations alternating. What is left is the application stack: routing, BaseHTTPMiddleware, the "
            "guard and the endpoint, without the HTTP server and without the scheduler's share-out: a second view of "
            "the same ratios. Ratio columns are "
            "throughput-equivalent (the other configuration's CPU per request over the SDK guard's), paired per "
            "loop.",
            "",
        ]
        lines += _stack_table(results, configs) + [""]
    if has_plot:
        lines += [f"![benchmark plot]({os.path.basename(png)})", ""]
    if "micro" in results:
        micro = results["micro"]
        lines += [
            "## Micro-benchmarks: the guard coroutine alone",
            "",
            "bench/micro.py, pinned like the servers. No server and no event loop: a minimal fake request "
            "(`url.path`, `str(url)`, dict `headers` and `cookies`, a namespace `state`) and an `async def` "
            "`call_next`; each call creates the guard's coroutine and drives it with `send(None)` to "
            "`StopIteration`. The introspected path runs against a fake `httpx` module bound on each guard's "
            "module (its client's `__aenter__`, `post` and `__aexit__` are `async def`s that return at once). "
            "CPU time of the thread per call, garbage collector off in the timed loops; median of the loops with "
            "the interquartile range.",
            "",
        ]
        lines += _micro_tables(micro) + [""]
    if results.get("profiles"):
        lines += ["## Where the time goes", ""]
        lines += _profile_section(results["profiles"])
    if results.get("registration_log"):
        lines += ["Start-up output of (d), showing that its registration reached the peer:", "", "```"]
        lines += results["registration_log"] + ["```", ""]
    lines += ["<details><summary>Raw figures: requests/s of every run, in run order</summary>", ""]
    for phase in ("same_time", "one_by_one"):
        lines += [f"{phase.replace('_', '-')}:", "", "```"]
        for path, series in results[phase].items():
            for config in configs:
                lines.append(f"{path:9s} ({config}) " + " ".join("-" if x is None else f"{x:.0f}" for x in series[config]))
        lines += ["```", ""]
    lines += ["</details>", ""]
    md.write_text(_without_local_paths("\n".join(lines)) + "\n")


def _without_local_paths(text: str) -> str:
    """The report is committed: no path of the machine that produced it."""
    repo = str(Path(__file__).resolve().parent.parent)
    text = text.replace(repo + "/", "").replace(repo, ".")
    return re.sub(r"(?<![\w.])/(?:root|home|tmp|work|usr|opt|var)/[^\s`'\")]*", "<path>", text)
