#!/usr/bin/python3
"""Renders the value templates of Home Assistant discovery configs against
real payloads, the way Home Assistant's MQTT sensors use them.

    ha_templates.py CAPTURE.json

CAPTURE.json holds {"configs": [...], "messages": [{"topic": ..., "payload": ...}]}
in the order the broker delivered them. For every sensor, each message on its
state topic is rendered with value, value_json and this.state, through
Jinja2's sandbox with StrictUndefined, so a template that reads a key the
message lacks fails here, as it would log an error in Home Assistant. Then, as
Home Assistant does: a sensor that expects numbers ignores an empty result
and must get a number otherwise; a text sensor takes the result as it is. A
message carrying the sensor's own key must set its state to that value; any
other message must leave the state unchanged. Exit status 1 on any fault."""

import datetime
import json
import re
import sys

from jinja2 import StrictUndefined
from jinja2.sandbox import ImmutableSandboxedEnvironment

NON_NUMERIC_CLASSES = {"date", "timestamp", "enum"}


class This:
    def __init__(self, state):
        self.state = state


def as_datetime(value):
    """Home Assistant's as_datetime for a Unix time: an aware UTC datetime."""
    return datetime.datetime.fromtimestamp(float(value), datetime.timezone.utc)


def lookup(value_json, path):
    """The value at a dotted path ("store.held_batches"), or None."""
    for part in path.split("."):
        if not isinstance(value_json, dict) or part not in value_json:
            return None
        value_json = value_json[part]
    return value_json


def numeric_expected(config):
    if config.get("device_class") in NON_NUMERIC_CLASSES:
        return False
    return any(k in config for k in ("device_class", "state_class", "unit_of_measurement"))


def check_sensor(env, config, messages, faults):
    name = config["unique_id"]
    template = env.from_string(config.get("value_template", "{{ value }}"))
    key_match = re.search(r"value_json\.([\w.]+)", config.get("value_template", ""))
    key = key_match.group(1) if key_match else None
    numeric = numeric_expected(config)
    state = "unknown"
    own_seen = 0
    for message in messages:
        if message["topic"] != config["state_topic"]:
            continue
        payload = message["payload"]
        try:
            value_json = json.loads(payload)
        except ValueError:
            value_json = None
        try:
            rendered = template.render(value=payload, value_json=value_json, this=This(state)).strip()
        except Exception as error:  # what Home Assistant would log
            faults.append(f"{name}: template fails on {payload!r}: {error}")
            continue
        if numeric and rendered == "":
            new_state = state
        else:
            new_state = rendered
            if numeric:
                try:
                    float(new_state)
                except ValueError:
                    faults.append(f"{name}: non-numeric state {new_state!r} from {payload!r}")
        own = key is None or lookup(value_json, key) is not None
        if own:
            own_seen += 1
            expected = payload if key is None else str(lookup(value_json, key))
            if config.get("device_class") == "timestamp":
                expected = str(as_datetime(lookup(value_json, key))) if lookup(value_json, key) else "None"
            same = new_state == expected
            if numeric and not same:
                try:
                    same = float(new_state) == float(expected)
                except ValueError:
                    same = False
            if not same:
                faults.append(f"{name}: state {new_state!r} from {payload!r}, expected {expected!r}")
        elif new_state != state:
            faults.append(f"{name}: another key's message {payload!r} changed the state {state!r} to {new_state!r}")
        state = new_state
    if own_seen == 0:
        faults.append(f"{name}: no captured message carries its value")
    return own_seen


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        capture = json.load(f)
    env = ImmutableSandboxedEnvironment(undefined=StrictUndefined)
    env.globals["as_datetime"] = as_datetime
    faults = []
    rendered = 0
    for config in capture["configs"]:
        if "payload_on" in config:  # a binary sensor: the payload itself
            for message in capture["messages"]:
                if message["topic"] == config["state_topic"] and message["payload"] not in (
                        config["payload_on"], config["payload_off"]):
                    faults.append(f"{config['unique_id']}: payload {message['payload']!r} is neither on nor off")
            continue
        rendered += check_sensor(env, config, capture["messages"], faults)
    for fault in faults:
        print(fault)
    print(f"{len(capture['configs'])} configs, {len(capture['messages'])} messages, {rendered} values rendered, "
          f"{len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
