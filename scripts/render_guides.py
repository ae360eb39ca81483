"""Renders the Markdown pages of a folder (docs/) to HTML pages in the reference folder, with
pdoc's own Markdown renderer, and writes the index page linking them and the API reference."""
import html
import pathlib
import sys

from pdoc.render_helpers import to_html

PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>{title}</title>
<style>body{{max-width:52rem;margin:2rem auto;padding:0 1rem;font:16px/1.5 sans-serif}}
pre{{background:#f6f6f6;padding:.75rem;overflow:auto}}code{{font-size:90%}}
table{{border-collapse:collapse}}td,th{{border:1px solid #ccc;padding:.2rem .4rem}}</style>
</head><body>
<p><a href="index.html">Norvex documentation</a> · <a href="norvex_python.html">API reference</a></p>
{body}
</body></html>
"""


def title_of(markdown: str, fallback: str) -> str:
    for line in markdown.splitlines():
        if line.startswith("# "):
            return line[2:].strip()
    return fallback


def main(source: str, out: str) -> None:
    src, dst = pathlib.Path(source), pathlib.Path(out)
    dst.mkdir(parents=True, exist_ok=True)
    for page in sorted(src.glob("*.md")):
        text = page.read_text(encoding="utf-8")
        # Links between the pages name the Markdown files; the rendered pages are .html.
        body = to_html(text).replace('.md"', '.html"').replace(".md#", ".html#")
        name = "index.html" if page.stem == "index" else page.stem + ".html"
        (dst / name).write_text(
            PAGE.format(title=html.escape(title_of(text, page.stem)), body=body),
            encoding="utf-8")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
