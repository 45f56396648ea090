"""Rewrites outcomes.txt from what the ONNX node cases do now.

  update_outcomes.py [BUILD_DIR...]       (by default build/release)
  update_outcomes.py --observed FILE      (from a file that a run with QIM_OBSERVED_OUTCOMES wrote)

Builds the cases' program in each build folder, runs every case through CTest with
QIM_OBSERVED_OUTCOMES set, and writes one line for each case that does not run right. Given more
than one folder, such as build/release and build/arm64, it also checks that they agree case by case.

A refused case lists the words that its refusal must keep naming: those of its old line while the
refusal still names them, else the operator of the node refused, or "opset". Its reason is the
refusal's own text, after the excluded family where it has one. The reason of a case that differs
is written by hand and kept.

It writes no line for a case that differs from its reference unless the table already explains
that difference, nor for one that crashed, nor for one on which the builds disagree: those stay
failures until someone mends them or explains them by hand, and the script lists them and exits
with 1.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
TABLE = HERE / "outcomes.txt"
TARGET = "onnx_node_cases_test"

# What the runtime does not aim to run; such a case may be refused, but never silently wrong.
EXCLUDED = [
    (r"^test_(adagrad|adam|momentum|nesterov_momentum|gradient|nllloss|sce|training_dropout)"
     r"|_training_mode$", "training and losses"),
    (r"^test_(bernoulli|random)", "randomness"),
    (r"^test_(strnormalizer|tfidfvectorizer|regex)|STRING", "text"),
    (r"^test_(sequence|optional|identity_sequence|split_to_sequence|concat_from_sequence)"
     r"|_(seq|opt)(_|$)", "sequences and optionals"),
    (r"^test_(nonzero|unique|compress|nonmaxsuppression)", "shape depends on values"),
    (r"^test_(dft|stft|hannwindow|hammingwindow|blackmanwindow|melweightmatrix)",
     "signal processing"),
]

HEADER = """\
# The ONNX node cases that do not simply run right, one a line, sorted:
#
#   <case> refused <word>...   its load is refused, with a reason that names every word
#   <case> differs             it runs, but its results differ from the test's for the reason given
#   <case> undescribable       a feature description cannot express its inputs or outputs
#
# Text after '#' is the reason. A case that is not listed must load and run right, and a listed case
# that now does otherwise fails too. After a change of the runtime's outcomes, rewrite this table
# from configured builds of both architectures and review its diff:
#
#   /usr/bin/python3 tests/runtime/conformance/update_outcomes.py build/release build/arm64
#
# A case that newly differs is not written: mend it, or add its 'differs' line by hand with the
# reason, which the script then keeps.
"""


def excluded_family(name):
    for pattern, family in EXCLUDED:
        if re.search(pattern, name):
            return family
    return None


def refusal_word(text):
    """The operator of the node refused, else "opset", else the text's first capitalised word."""
    node = re.match(r"node (?:\d+|'[^']*') \((\w+)", text)
    if node:
        return node.group(1)
    if "opset" in text:
        return "opset"
    words = re.findall(r"\b[A-Z][A-Za-z0-9]+\b", text)
    return words[0] if words else text.split()[0]


def refusal_reason(text):
    """The refusal without the label of its node, whose operator the word already names."""
    return re.sub(r"^node (?:\d+|'[^']*') \([^)]*\): ", "", text)


def read_table(path):
    table = {}
    for line in path.read_text().splitlines():
        fields, _, reason = line.partition("#")
        words = fields.split()
        if words:
            table[words[0]] = (words[1], words[2:], reason.strip())
    return table


def read_observed(path):
    observed = {}
    if path.exists():
        for line in path.read_text().splitlines():
            name, kind, detail = (line.split("\t") + ["", ""])[:3]
            observed[name] = (kind, detail)
    return observed


def observe(build, jobs):
    """The cases of a build folder and what each did; a case that ended its process is missing."""
    subprocess.run(["cmake", "--build", str(build), "--target", TARGET, "-j", str(jobs)],
                   check=True)
    cases = Path(build) / "tests" / "runtime" / "conformance" / "onnx_node_cases"
    names = sorted(path.name for path in cases.iterdir() if path.is_dir())
    with tempfile.TemporaryDirectory() as scratch:
        record = Path(scratch) / "observed.txt"
        environment = dict(os.environ, QIM_OBSERVED_OUTCOMES=str(record))
        # One case a process, so that a crash takes only its own outcome; the runs of the whole
        # program on older processors are left out.
        subprocess.run(["ctest", "--test-dir", str(build), "-L", "onnx_node_cases", "-E",
                        r"^OnnxNodeCases\.On", "-j", str(jobs), "-Q"], env=environment,
                       check=False)
        return names, read_observed(record)


def without_family(reason):
    for _, family in EXCLUDED:
        if reason.startswith(family + ": "):
            return reason[len(family) + 2:]
    return reason


def line_for(name, kind, detail, old):
    """The table's line for an outcome; or None, with a complaint for an outcome it must not hide."""
    family = excluded_family(name)
    old_kind, old_words, old_reason = old or (None, [], "")
    prefix = f"{family}: " if family else ""
    if kind == "right":
        return None, None
    if kind == "refused":
        kept = old_kind == "refused" and old_words and all(word in detail for word in old_words)
        words = old_words if kept else [refusal_word(detail)]
        return f"{name} refused {' '.join(words)}  # {prefix}{refusal_reason(detail)}", None
    if kind == "undescribable":
        return f"{name} undescribable  # {prefix}{detail}", None
    if kind == "differs" and old_kind == "differs" and not family:
        return f"{name} differs  # {without_family(old_reason)}", None
    return None, f"{name}: {kind} ({detail})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="*", default=["build/release"])
    parser.add_argument("--observed", type=Path, help="read the outcomes from this file")
    parser.add_argument("--jobs", type=int, default=6, help="of the build and of CTest")
    arguments = parser.parse_args()

    if arguments.observed:
        observed = read_observed(arguments.observed)
        runs = [(arguments.observed, sorted(observed), observed)]
    else:
        runs = [(build, *observe(build, arguments.jobs)) for build in arguments.builds]
    first, names, observed = runs[0]
    old = read_table(TABLE)
    lines, complaints = [], []
    for name in names:
        kind, detail = observed.get(name, ("crashed", "it ended its process"))
        for other, _, elsewhere in runs[1:]:
            other_kind = elsewhere.get(name, ("crashed",))[0]
            if other_kind != kind:
                complaints.append(f"{name}: {kind} in {first} but {other_kind} in {other}")
        line, complaint = line_for(name, kind, detail, old.get(name))
        if line:
            lines.append(line)
        if complaint:
            complaints.append(complaint)
    TABLE.write_text(HEADER + "\n" + "\n".join(lines) + "\n")

    for build, cases, outcomes in runs:
        counts = {"crashed": len(cases) - len(outcomes)}
        for kind, _ in outcomes.values():
            counts[kind] = counts.get(kind, 0) + 1
        print(f"{build}: " + ", ".join(f"{count} {kind}" for kind, count in sorted(counts.items())))
    if complaints:
        print("Not written to the table; mend these, or explain a difference by hand:")
        print("\n".join(f"  {complaint}" for complaint in complaints))
        sys.exit(1)


if __name__ == "__main__":
    main()
