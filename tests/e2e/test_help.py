"""The help pages beside the built program: one page per help keyword the windows open, each a
well-formed UTF-8 page whose links inside the help folder all lead somewhere."""

import html.parser
import os
import sys
import unittest
import urllib.parse

BINARY = None

KEYWORDS = ("index.htm", "main_win.htm", "s_domain.htm", "s_log.htm", "s_smtppop3.htm", "s_smtpclnt.htm",
            "s_ipfilter.htm", "s_pop3clnt.htm", "s_sorter.htm", "s_dialup.htm", "s_accounts.htm",
            "s_scheduler.htm")
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}
EXTERNAL = ("http:", "https:", "mailto:", "ftp:", "file:", "javascript:")


class Page(html.parser.HTMLParser):
    """Collects what the checks need and the nesting faults of one page."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open = []
        self.faults = []
        self.links = []
        self.ids = set()
        self.charset = None
        self.title = ""
        self._in_title = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        if tag == "meta" and "charset" in attrs:
            self.charset = attrs["charset"].lower()
        for name in ("href", "src"):
            if attrs.get(name):
                self.links.append(attrs[name])
        if tag == "title":
            self._in_title = True
        if tag not in VOID:
            self.open.append((tag, self.getpos()))

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.open.pop()

    def handle_endtag(self, tag):
        if tag == "title":
            self._in_title = False
        if tag in VOID:
            return
        if not self.open or self.open[-1][0] != tag:
            expected = self.open[-1][0] if self.open else "nothing"
            self.faults.append(f"line {self.getpos()[0]}: </{tag}> closes {expected}")
            return
        self.open.pop()

    def handle_data(self, data):
        if self._in_title:
            self.title += data


def parse(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")  # a page in another encoding fails here
    page = Page()
    page.feed(text)
    page.close()
    page.faults += [f"<{tag}> at line {pos[0]} never closed" for tag, pos in page.open]
    return page


class HelpTest(unittest.TestCase):
    def setUp(self):
        self.folder = os.path.join(os.path.dirname(os.path.abspath(BINARY)), "help")

    def test_every_keyword_has_a_well_formed_page(self):
        for keyword in KEYWORDS:
            with self.subTest(keyword):
                path = os.path.join(self.folder, keyword)
                self.assertTrue(os.path.isfile(path), f"{path} is missing")
                page = parse(path)
                self.assertEqual(page.faults, [])
                self.assertEqual(page.charset, "utf-8")
                self.assertTrue(page.title.strip(), "no title")

    def test_links_inside_the_help_folder_resolve(self):
        pages = sorted(name for name in os.listdir(self.folder) if name.endswith(".htm"))
        parsed = {name: parse(os.path.join(self.folder, name)) for name in pages}
        for name, page in parsed.items():
            for link in page.links:
                if link.lower().startswith(EXTERNAL):
                    continue
                with self.subTest(page=name, link=link):
                    target, _, fragment = urllib.parse.unquote(link).partition("#")
                    target = target or name
                    path = os.path.normpath(os.path.join(self.folder, target))
                    self.assertTrue(path.startswith(self.folder + os.sep), "leads out of the help folder")
                    self.assertTrue(os.path.isfile(path), "no such file")
                    if fragment:
                        self.assertIn(fragment, parsed[target].ids, "no such anchor")

    def test_start_page_leads_to_every_topic(self):
        links = {urllib.parse.unquote(link).partition("#")[0] for link in parse(os.path.join(self.folder,
                                                                                           "index.htm")).links}
        self.assertEqual([keyword for keyword in KEYWORDS[1:] if keyword not in links], [])


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
