#!/usr/bin/env python3
"""The form check on small forms: a form in Designer's layout passes; each kind of fault fails
with a message that names it; --fix writes a form out byte for byte as Designer does.

Usage: test_check_ui.py scripts/check-ui.py
"""
import subprocess
import sys
import tempfile
from pathlib import Path

CHECK = sys.argv[1]

GOOD = """<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>TfrmSample</class>
 <widget class="QDialog" name="TfrmSample">
  <property name="windowTitle">
   <string>Свойства: &quot;образец&quot;</string>
  </property>
  <layout class="QVBoxLayout" name="layForm">
   <item>
    <layout class="QGridLayout" name="layFields" columnstretch="0,1">
     <item row="0" column="0" rowspan="2" colspan="1">
      <widget class="QLabel" name="lbl12">
       <property name="text">
        <string>&amp;Порт &lt;TCP&gt;:</string>
       </property>
       <property name="buddy">
        <cstring>edtPort</cstring>
       </property>
      </widget>
     </item>
     <item row="0" column="1">
      <widget class="QLineEdit" name="edtPort"/>
     </item>
    </layout>
   </item>
   <item>
    <spacer name="spcForm">
     <property name="orientation">
      <enum>Qt::Vertical</enum>
     </property>
    </spacer>
   </item>
  </layout>
 </widget>
 <resources/>
 <connections/>
</ui>
"""


def one_line(text):
    head, body = text.split("\n", 1)
    return head + "\n" + "".join(line.strip() for line in body.splitlines()) + "\n"


# (case, form, words the failure must contain)
FAULTS = [
    ("written on one line", one_line(GOOD), "not in Designer's layout"),
    ("indented by two spaces", GOOD.replace("\n ", "\n  "), "not in Designer's layout"),
    ("a quote left unescaped", GOOD.replace("&quot;", '"'), "not in Designer's layout"),
    ("attributes out of order", GOOD.replace('rowspan="2" colspan="1"', 'colspan="1" rowspan="2"'),
     "not in Designer's layout"),
    ("a generated layout name", GOOD.replace('"layFields"', '"lay89"'), '"lay89"> has a generated name'),
    ("a generated spacer name", GOOD.replace('"spcForm"', '"verticalSpacer_3"'),
     '"verticalSpacer_3"> has a generated name'),
    ("a layout named by Designer", GOOD.replace('"layForm"', '"horizontalLayout_2"'),
     "has a generated name"),
    ("a line too long", GOOD.replace("образец", "образец " * 30), "line 6 is"),
    ("a property after the layout",
     GOOD.replace("""  <property name="windowTitle">
   <string>Свойства: &quot;образец&quot;</string>
  </property>
""", "").replace(""" </widget>
 <resources/>""", """  <property name="windowTitle">
   <string>x</string>
  </property>
 </widget>
 <resources/>"""), "out of Designer's order"),
]


def run(*args):
    return subprocess.run([sys.executable, CHECK, *args], capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        form = Path(folder) / "fSample.ui"
        form.write_text(GOOD, encoding="utf-8")
        result = run(str(form))
        if result.returncode != 0:
            failures.append(f"a form in Designer's layout was refused: {result.stderr}")

        for case, text, words in FAULTS:
            form.write_text(text, encoding="utf-8")
            result = run(str(form))
            if result.returncode == 0 or words not in result.stderr:
                failures.append(f"{case}: expected a failure naming '{words}', got "
                                f"rc={result.returncode} {result.stderr!r}")

        for case, text in [("one line", one_line(GOOD)),
                           ("unescaped quote", GOOD.replace("&quot;", '"')),
                           ("attribute order", GOOD.replace('rowspan="2" colspan="1"',
                                                            'colspan="1" rowspan="2"'))]:
            form.write_text(text, encoding="utf-8")
            run("--fix", str(form))
            if form.read_text(encoding="utf-8") != GOOD:
                failures.append(f"--fix of {case} did not give Designer's layout:\n"
                                f"{form.read_text(encoding='utf-8')}")
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
