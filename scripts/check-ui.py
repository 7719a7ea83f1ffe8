#!/usr/bin/env python3
"""Checks that the window's forms (gui/*.ui) are written the way Qt Designer writes them.

A form kept in Designer's own layout opens and saves in Designer without being rewritten, so a
change to it shows as a small diff. Each form must:
  - be byte for byte what Designer's writer makes of it: the XML declaration, one element per
    line, one space of indent per level, text escaped as QXmlStreamWriter escapes it;
  - keep its child elements in the order Designer writes them (a widget's properties before its
    attributes, before its layout and child widgets, ...);
  - have no line longer than MAX_LINE characters;
  - give each layout and spacer a name that says what it holds, not a generated one (lay89,
    spacer12, verticalSpacer_3, horizontalLayout_2).

Usage: check-ui.py [--fix] [FILE.ui ...]   (default: every gui/*.ui)
--fix rewrites the files in Designer's layout, attributes in Designer's order; it never
reorders elements or renames anything.
"""
import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

MAX_LINE = 200
INDENT = " "

# The order in which Designer writes the children of these elements; elements it writes in a
# fixed order must appear in that order. Tags not listed keep their order.
CHILD_ORDER = {
    "ui": ["author", "comment", "exportmacro", "class", "widget", "layoutdefault",
           "layoutfunction", "pixmapfunction", "customwidgets", "tabstops", "images",
           "includes", "resources", "connections", "designerdata", "slots", "buttongroups"],
    "widget": ["class", "property", "script", "widgetdata", "attribute", "row", "column",
               "item", "layout", "widget", "action", "actiongroup", "addaction", "zorder"],
    "layout": ["property", "attribute", "item"],
    "action": ["property", "attribute"],
    "connection": ["sender", "signal", "receiver", "slot", "hints"],
    "customwidget": ["class", "extends", "header", "sizehint", "addpagemethod", "container",
                     "slots", "propertyspecifications"],
    "rect": ["x", "y", "width", "height"],
    "size": ["width", "height"],
    "sizepolicy": ["hsizetype", "vsizetype", "horstretch", "verstretch"],
}

# The order in which Designer writes the attributes of these elements.
ATTRIBUTE_ORDER = {
    "ui": ["version", "language", "displayname", "stdsetdef"],
    "widget": ["class", "name", "native"],
    "layout": ["class", "name", "stretch", "rowstretch", "columnstretch", "rowminimumheight",
               "columnminimumwidth"],
    "item": ["row", "column", "rowspan", "colspan", "alignment"],
    "property": ["name", "stdset"],
    "string": ["notr", "comment", "extracomment", "id"],
    "sizepolicy": ["hsizetype", "vsizetype"],
}

# Elements that only hold other elements: whitespace inside them is layout, not content.
CONTAINERS = {"ui", "widget", "layout", "item", "spacer", "property", "attribute", "rect", "size",
              "sizepolicy", "font", "palette", "active", "inactive", "disabled", "colorrole",
              "brush", "color", "customwidgets", "customwidget", "tabstops", "resources",
              "include", "connections", "connection", "hints", "hint", "action", "actiongroup",
              "addaction", "column", "row", "buttongroups", "buttongroup", "includes"}

GENERATED_NAME = re.compile(
    r"^(lay|layout|spc|spacer|horizontalSpacer|verticalSpacer|horizontalLayout|verticalLayout|"
    r"gridLayout|formLayout)_?\d*$")


def escape(text, in_attribute):
    """Escapes text as QXmlStreamWriter does: quotes too, and line breaks only in attributes."""
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    text = text.replace('"', "&quot;")
    if in_attribute:
        text = text.replace("\n", "&#10;").replace("\r", "&#13;").replace("\t", "&#9;")
    return text


def write_element(element, level, lines):
    order = ATTRIBUTE_ORDER.get(element.tag)
    names = sorted(element.attrib, key=order.index) if order else list(element.attrib)
    attributes = "".join(f' {name}="{escape(element.attrib[name], True)}"' for name in names)
    head = f"{INDENT * level}<{element.tag}{attributes}"
    children = list(element)
    if children:
        lines.append(head + ">")
        for child in children:
            write_element(child, level + 1, lines)
        lines.append(f"{INDENT * level}</{element.tag}>")
    elif element.text and (element.tag not in CONTAINERS or element.text.strip()):
        lines.append(f"{head}>{escape(element.text, False)}</{element.tag}>")
    else:
        lines.append(head + "/>")


def designer_text(root):
    """The form as Designer writes it."""
    lines = ['<?xml version="1.0" encoding="UTF-8"?>']
    write_element(root, 0, lines)
    return "\n".join(lines) + "\n"


def order_problems(root):
    problems = []
    for element in root.iter():
        order = CHILD_ORDER.get(element.tag)
        if order:
            ranks = [order.index(c.tag) for c in element if c.tag in order]
            if ranks != sorted(ranks):
                tags = [c.tag for c in element]
                problems.append(f"children of <{element.tag} {name_of(element)}> out of "
                                f"Designer's order: {tags}")
        order = ATTRIBUTE_ORDER.get(element.tag)
        if order:
            names = list(element.attrib)
            unknown = [n for n in names if n not in order]
            if unknown:
                problems.append(f"<{element.tag}> has attributes Designer does not write: {unknown}")
        for child in element:
            if len(child) and child.text and child.text.strip():
                problems.append(f"<{child.tag} {name_of(child)}> mixes text and elements")
    return problems


def name_of(element):
    return element.get("name", "")


def naming_problems(root):
    return [f'<{e.tag} name="{e.get("name")}"> has a generated name; name it after what it holds'
            for e in root.iter() if e.tag in ("layout", "spacer")
            and GENERATED_NAME.match(e.get("name", ""))]


def check(path, fix):
    text = path.read_text(encoding="utf-8")
    root = ET.fromstring(text.encode("utf-8"))
    problems = order_problems(root) + naming_problems(root)
    wanted = designer_text(root)
    if text != wanted:
        if fix:
            path.write_text(wanted, encoding="utf-8")
            text = wanted
        else:
            problems.append("not in Designer's layout (scripts/check-ui.py --fix rewrites it)")
    for number, line in enumerate(text.splitlines(), 1):
        if len(line) > MAX_LINE:
            problems.append(f"line {number} is {len(line)} characters long (at most {MAX_LINE})")
    return [f"{path}: {p}" for p in problems]


def main(argv):
    fix = "--fix" in argv
    names = [a for a in argv if a != "--fix"]
    paths = [Path(n) for n in names] or sorted(Path(__file__).resolve().parent.parent.glob("gui/*.ui"))
    if not paths:
        print("check-ui: no forms found", file=sys.stderr)
        return 1
    problems = [p for path in paths for p in check(path, fix)]
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
