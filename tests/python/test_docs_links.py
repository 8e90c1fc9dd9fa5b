"""The user documentation's links: every relative link of README.md and
docs/*.md names a file that exists, and a heading there when it names one;
every documentation section that a message of the code refers the user to
exists."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

# [text](target), the text possibly holding inline code; images share the form.
LINK = re.compile(r"!?\[(?:[^\]`]|`[^`]*`)*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```.*?^```", re.S | re.M)


def prose(text):
    """The text outside fenced code blocks."""
    return FENCE.sub("", text)


def slug(heading):
    """The anchor a heading gets, as the common Markdown renderers make it."""
    text = heading.strip().lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(page):
    return {slug(line.lstrip("#")) for line in prose(page.read_text()).splitlines()
            if re.match(r"#{1,6} ", line)}


def links(page):
    for target in LINK.findall(prose(page.read_text())):
        if not re.match(r"[a-z][a-z0-9+.-]*:", target):
            yield target


def test_every_page_is_linked_from_the_readme():
    linked = {(ROOT / target.split("#")[0]).resolve() for target in links(ROOT / "README.md")}
    assert [page.name for page in PAGES[1:] if page not in linked] == []


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.relative_to(ROOT).as_posix())
def test_relative_links_name_existing_files_and_headings(page):
    broken = []
    for target in links(page):
        path, _, anchor = target.partition("#")
        file = (page.parent / path).resolve() if path else page
        if not file.exists():
            broken.append(target)
        elif anchor and file.suffix == ".md" and anchor not in anchors(file):
            broken.append(target)
    assert broken == []


def test_sections_that_messages_refer_to_exist():
    refer = re.compile(r'Refer to (docs/[\w./-]+\.md), section \\"([^"\\]+)\\"')
    references = {match for source in (ROOT / "src").rglob("*.cc")
                  for match in refer.findall(source.read_text())}
    assert references
    missing = [(path, section) for path, section in references
               if not (ROOT / path).exists() or slug(section) not in anchors(ROOT / path)]
    assert missing == []
