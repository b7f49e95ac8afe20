#!/usr/bin/env python3
"""Runs the rules and the dashboard of packaging/ against a Prometheus that
scrapes one healthy zvud, through its HTTP API, and says what does not hold.

    check_queries.py PROMETHEUS_URL RULES_FILE DASHBOARD_FILE INSTANCE

What must hold, once Prometheus has scraped zvud twice (count_over_time of
up{job="zvud"} reaches 2):
  - every rule is loaded and evaluates without error (/api/v1/rules);
  - every recording rule's expression returns data, and so does the series
    it records;
  - every alert's expression evaluates, and returns nothing: a healthy zvud
    fires no alert. An empty answer alone would also come from a misspelt
    metric, so every metric name the expression reads must have a series
    from the job zvud;
  - the dashboard's instance variable finds INSTANCE, and every panel's query,
    its variables given values as Grafana gives them, returns data.
Each check is retried until it holds or the deadline passes: rates and
recorded series need a few scrapes and evaluations first.
"""

import json
import re
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import yaml

DEADLINE_SECONDS = 40
# The values Grafana gives the dashboard's variables; any other "$" left in a
# query is a variable this test does not know, and fails it.
RATE_INTERVAL = "1m"

PROMQL_WORDS = {
    "and", "or", "unless", "by", "without", "on", "ignoring", "group_left",
    "group_right", "offset", "bool", "inf", "nan",
}


def query(base, expr):
    """The API's answer to an instant query: (status, result list or error)."""
    url = base + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    try:
        with urllib.request.urlopen(url, timeout=5) as reply:
            answer = json.load(reply)
    except urllib.error.HTTPError as error:
        answer = json.load(error)
    if answer.get("status") != "success":
        return "error", answer.get("error", "no error text")
    return "success", answer["data"]["result"]


def metric_names(expr):
    """The metric names an expression reads: what is left once strings, label
    matchers, grouping clauses, durations, numbers, function names and the
    language's own words are taken out."""
    text = re.sub(r'"(\\.|[^"\\])*"', " ", expr)
    text = re.sub(r"\{[^}]*\}", " ", text)
    text = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", text)
    text = re.sub(r"\[[^\]]*\]", " ", text)
    text = re.sub(r"\boffset\s+\w+", " ", text)
    text = re.sub(r"\b\d+(\.\d+)?([eE][-+]?\d+)?\b", " ", text)
    names = set()
    for match in re.finditer(r"[a-zA-Z_:][a-zA-Z0-9_:]*", text):
        following = text[match.end():].lstrip()
        if following.startswith("("):
            continue  # a function or an aggregation
        if match.group(0).lower() in PROMQL_WORDS:
            continue
        names.add(match.group(0))
    return names


def dashboard_queries(dashboard, instance):
    """(panel title, query) of every panel's target, variables filled in."""
    values = {"instance": instance, "__rate_interval": RATE_INTERVAL}
    queries = []
    panels = list(dashboard["panels"])
    while panels:
        panel = panels.pop(0)
        panels.extend(panel.get("panels", []))
        for target in panel.get("targets", []):
            expr = target["expr"]
            for name, value in values.items():
                expr = re.sub(r"\$\{" + re.escape(name) + r"\}|\$" + re.escape(name) + r"\b", value, expr)
            queries.append((panel["title"], expr))
    return queries


def rule_problems(base, groups, loaded):
    problems = []
    for group in groups:
        for rule in group["rules"]:
            name = rule.get("record") or rule.get("alert")
            expr = rule["expr"]
            state = loaded.get(name)
            if state is None:
                problems.append(f"{name}: not loaded by Prometheus")
            elif state["health"] != "ok":
                problems.append(f"{name}: health {state['health']}: {state.get('lastError', '')}")
            status, result = query(base, expr)
            if status != "success":
                problems.append(f"{name}: {expr!r} fails: {result}")
                continue
            if "record" in rule:
                if not result:
                    problems.append(f"{name}: its expression returns nothing")
                if not query(base, name)[1]:
                    problems.append(f"{name}: no recorded series yet")
                continue
            if result:
                problems.append(f"{name}: fires on a healthy zvud: {result}")
            for metric in sorted(metric_names(expr)):
                selector = f'{{__name__="{metric}",job="zvud"}}'
                if not query(base, selector)[1]:
                    problems.append(f"{name}: reads {metric}, which zvud does not serve")
    return problems


def dashboard_problems(base, dashboard, instance):
    problems = []
    variable = next(v for v in dashboard["templating"]["list"] if v["name"] == "instance")
    found = re.fullmatch(r"label_values\((\w+),\s*instance\)", variable["definition"])
    if not found:
        problems.append(f"the instance variable reads {variable['definition']!r}")
    else:
        status, result = query(base, f"count by (instance) ({found.group(1)})")
        if instance not in [series["metric"].get("instance") for series in result]:
            problems.append(f"the instance variable does not find {instance}: {status} {result}")
    for title, expr in dashboard_queries(dashboard, instance):
        if "$" in expr:
            problems.append(f"{title}: {expr!r} holds a variable this test does not know")
            continue
        status, result = query(base, expr)
        if status != "success":
            problems.append(f"{title}: {expr!r} fails: {result}")
        elif not result:
            problems.append(f"{title}: {expr!r} returns nothing")
    return problems


def loaded_rules(base):
    with urllib.request.urlopen(base + "/api/v1/rules", timeout=5) as reply:
        answer = json.load(reply)
    return {rule["name"]: rule for group in answer["data"]["groups"] for rule in group["rules"]}


def main():
    base, rules_file, dashboard_file, instance = sys.argv[1:5]
    with open(rules_file, encoding="utf-8") as file:
        groups = yaml.safe_load(file)["groups"]
    with open(dashboard_file, encoding="utf-8") as file:
        dashboard = json.load(file)

    deadline = time.monotonic() + DEADLINE_SECONDS
    while not query(base, 'count_over_time(up{job="zvud"}[1m]) >= 2')[1]:
        if time.monotonic() > deadline:
            print(f"Prometheus has not scraped zvud twice in {DEADLINE_SECONDS} s", file=sys.stderr)
            return 1
        time.sleep(0.5)
    while True:
        problems = rule_problems(base, groups, loaded_rules(base))
        problems += dashboard_problems(base, dashboard, instance)
        if not problems:
            break
        if time.monotonic() > deadline:
            print(f"after {DEADLINE_SECONDS} s:", *problems, sep="\n  ", file=sys.stderr)
            return 1
        time.sleep(1)
    rules = sum(len(group["rules"]) for group in groups)
    panels = len(dashboard_queries(dashboard, instance))
    print(f"{rules} rules and {panels} dashboard queries hold against zvud at {instance}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
