#!/usr/bin/env python3
"""Reads a Prometheus text exposition from the file named by the first
argument with prometheus_client's own parser and prints what it found, one
line each, for the end-to-end tests:

    family NAME TYPE
    sample NAME{LABEL="VALUE",...} NUMBER     (labels sorted by name)

A text the parser refuses ends with its error and exit status 1."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    try:
        for family in text_string_to_metric_families(text):
            print("family", family.name, family.type)
            for sample in family.samples:
                labels = ",".join(
                    '%s="%s"' % (k, v) for k, v in sorted(sample.labels.items()))
                print("sample", "%s{%s}" % (sample.name, labels), repr(float(sample.value)))
    except Exception as e:  # the parser's refusal, whatever its kind
        print("refused:", e, file=sys.stderr)
        sys.exit(1)


main()
