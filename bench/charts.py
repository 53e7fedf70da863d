"""The benchmark's charts, one SVG per mode, written by bench.py beside its tables:

    loopback.svg, delay.svg   median time per N, every contender side by side, each envhatch
                              beside the floor linked its way (log scale when contenders lie
                              orders of magnitude apart)
    startup.svg               median time of each start-up command, with its ratio to its floor

Under each: the run's date, settings and machine. The same data gives the same file (fixed
hash salt, no creation date), so a chart can be committed with the run it shows.
"""

import os
import statistics

import matplotlib
from matplotlib.figure import Figure
from matplotlib.ticker import FuncFormatter, NullFormatter

FILES = {"loopback": "loopback.svg", "delay": "delay.svg", "startup": "startup.svg"}

STYLE = {
    "svg.hashsalt": "envhatch-bench",  # ids of clip paths and the like, the same every run
    "svg.fonttype": "path",  # glyphs drawn, so the chart looks the same wherever it is shown
    "font.family": "DejaVu Sans",
    "font.size": 9,
    "axes.spines.top": False,
    "axes.spines.right": False,
}

# Each envhatch in a blue and its floor in the grey of the same depth; the others apart.
PALETTE = {
    "envhatch": ["#0072b2", "#56b4e9", "#004c77", "#9ad0f0"],
    "floor": ["#666666", "#b0b0b0", "#3d3d3d", "#d4d4d4"],
    "curl": ["#e69f00"],
    "curl-loop": ["#d55e00"],
    "hvac": ["#009e73"],
    "other": ["#cc79a7"],
}


def ordered(contenders):
    """Each envhatch followed by its floor, then the other clients, then any floor left."""
    order = []
    by_name = {c.name: c for c in contenders}
    for c in contenders:
        if c.kind == "envhatch":
            order.append(c)
            floor = by_name.get(c.floor)
            if floor is not None and floor not in order:
                order.append(floor)
    order += [c for c in contenders if c.kind not in ("envhatch", "floor")]
    order += [c for c in contenders if c not in order]
    return order


def colours(contenders):
    """name -> colour: envhatches and floors in the order their pairs come."""
    taken = {}
    result = {}
    for c in ordered(contenders):
        shades = PALETTE.get(c.kind, PALETTE["other"])
        index = taken.get(c.kind, 0)
        taken[c.kind] = index + 1
        result[c.name] = shades[index % len(shades)]
    return result


def short_ms(seconds):
    value = seconds * 1000
    if value >= 100:
        return "%.0f" % value
    return "%.1f" % value if value >= 10 else "%.2f" % value


def footer(figure, header):
    """The date, settings and machine under the chart (header: bench.py's machine lines)."""
    wanted = [line for line in header if line.startswith(("Date:", "Settings:"))]
    machine = [line for line in header if line.startswith("Machine:")]
    lines = ["   ".join(wanted)] + machine
    figure.text(0.01, 0.01, "\n".join(lines), fontsize=7, color="#444444", ha="left",
                va="bottom", linespacing=1.5)


def save(figure, path):
    figure.savefig(path, format="svg", metadata={"Date": None}, bbox_inches="tight",
                   pad_inches=0.1)


def mode_chart(path, title, result, contenders, header):
    """Grouped bars: for each N, every contender's median time over rounds."""
    order = ordered(contenders)
    colour = colours(contenders)
    counts = result["counts"]
    medians = {n: {c.name: statistics.median(result["times"][n][c.name]) for c in order}
               for n in counts}
    values = [seconds for by_name in medians.values() for seconds in by_name.values()]
    log = max(values) / min(values) > 20

    figure = Figure(figsize=(9.5, 5.2))
    figure.subplots_adjust(left=0.08, right=0.78, top=0.86, bottom=0.15)
    axes = figure.add_subplot()
    width = 0.8 / len(order)
    for index, c in enumerate(order):
        xs = [group + (index - (len(order) - 1) / 2) * width for group in range(len(counts))]
        heights = [medians[n][c.name] * 1000 for n in counts]
        bars = axes.bar(xs, heights, width * 0.92, color=colour[c.name], label=c.name,
                        edgecolor="white", linewidth=0.4)
        axes.bar_label(bars, [short_ms(medians[n][c.name]) for n in counts], rotation=90,
                       padding=2, fontsize=6.5, color="#333333")
    axes.set_xticks(range(len(counts)), ["N = %d" % n for n in counts])
    axes.tick_params(axis="x", length=0, labelsize=10)
    low, high = min(values) * 1000, max(values) * 1000
    if log:
        axes.set_yscale("log")
        axes.set_ylim(low / 2, high * 3.5)  # room above the tallest bar for its label
        axes.yaxis.set_major_formatter(FuncFormatter(lambda v, _: "%g" % v))
        axes.yaxis.set_minor_formatter(NullFormatter())
        axes.set_ylabel("median time of a run (ms, log scale)")
    else:
        axes.set_ylim(0, high * 1.25)
        axes.set_ylabel("median time of a run (ms)")
    axes.grid(axis="y", color="#e5e5e5", linewidth=0.6)
    axes.set_axisbelow(True)
    axes.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), frameon=False,
                title="lower is better", title_fontsize=8, alignment="left")
    figure.suptitle(title, x=0.08, ha="left", fontsize=12, fontweight="bold")
    figure.text(0.08, 0.895, "each envhatch beside the floor linked its way; the number on a bar "
                "is its median time in ms", fontsize=8, color="#444444")
    footer(figure, header)
    save(figure, path)


def startup_chart(path, startup, contenders, header):
    """Horizontal bars: each start-up command's median time, and for envhatch's its ratio to
    its floor's."""
    colour = colours(contenders)
    times, floors = startup["times"], startup["floors"]
    # Each envhatch's command beside its floor's, /bin/true and the rest last.
    order = []
    for name in times:
        if name.endswith(" --version"):
            order += [n for n in (name, floors.get(name)) if n in times and n not in order]
    order += [name for name in times if name not in order]

    def command_colour(name):
        program = name.rsplit(" --version", 1)[0].rsplit(" (no request)", 1)[0]
        return colour.get(program, PALETTE["other"][0])

    medians = [statistics.median(times[name]) * 1000 for name in order]
    labels = []
    for name, value in zip(order, medians):
        label = "%s ms" % short_ms(value / 1000)
        if name.endswith(" --version"):
            ratio = statistics.median(a / b for a, b in zip(times[name], times[floors[name]]))
            label += ",  %.2f× %s" % (ratio, floors[name])
        labels.append(label)
    height = 0.55 * len(order) + 1.3  # inches: the bars, the title above, the axis and footer
    figure = Figure(figsize=(9.5, height))
    figure.subplots_adjust(left=0.27, right=0.95, top=1 - 0.45 / height, bottom=0.85 / height)
    axes = figure.add_subplot()
    ys = list(range(len(order)))
    bars = axes.barh(ys, medians, 0.7, color=[command_colour(name) for name in order])
    axes.bar_label(bars, labels, padding=3, fontsize=7.5, color="#333333")
    axes.set_yticks(ys, order)
    axes.invert_yaxis()
    axes.tick_params(axis="y", length=0, labelsize=9)
    axes.set_xlim(0, max(medians) * 1.45)  # room for the labels
    axes.set_xlabel("median time of a run (ms)")
    axes.grid(axis="x", color="#e5e5e5", linewidth=0.6)
    axes.set_axisbelow(True)
    figure.suptitle("Start-up: a run that reads nothing", x=0.01, ha="left", fontsize=12,
                    fontweight="bold")
    footer(figure, header)
    save(figure, path)


def write(directory, header, contenders, loopback, delayed, startup):
    """Writes the chart of each measured mode into directory and removes the charts of the
    modes this run left out, so that the charts there are of one run. Gives the paths."""
    made = []
    with matplotlib.rc_context(STYLE):
        for key, title, result in (
                ("loopback", "Loopback: nginx on 127.0.0.1, TLS 1.3, HTTP/2", loopback),
                ("delay", "10 ms delay each way (a relay in front of nginx)", delayed)):
            path = os.path.join(directory, FILES[key])
            if result:
                mode_chart(path, title, result, contenders, header)
                made.append(path)
        if startup:
            path = os.path.join(directory, FILES["startup"])
            startup_chart(path, startup, contenders, header)
            made.append(path)
    for name in FILES.values():
        path = os.path.join(directory, name)
        if path not in made and os.path.exists(path):
            os.remove(path)
    return made
