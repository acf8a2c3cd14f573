"""The docstrings of tarvex_dask's public functions, which docs/api.md shows:
each has the numpydoc sections, documents every parameter of its signature,
and its Examples run and print what they show."""

import doctest
import inspect
import re

import pytest

import tarvex_dask

pytestmark = [pytest.mark.pipeline]

SECTIONS = ("Parameters", "Returns", "Raises", "Examples")


def section(doc, title):
    """The text of one numpydoc section, up to the next one."""
    match = re.search(rf"^{title}\n-{{{len(title)}}}\n(.*?)(?=^\w[\w ]*\n-+\n|\Z)", doc, re.M | re.S)
    return match.group(1) if match else None


@pytest.mark.parametrize("name", tarvex_dask.__all__)
def test_every_section_is_there_and_every_parameter_documented(name):
    function = getattr(tarvex_dask, name)
    doc = inspect.getdoc(function)
    assert [title for title in SECTIONS if section(doc, title) is None] == []
    # The entries' names, at the section's own indent: "h00, h10 : type".
    documented = {
        documented_name.strip()
        for line in section(doc, "Parameters").splitlines()
        if line and not line.startswith(" ")
        for documented_name in line.split(" : ")[0].split(",")
    }
    assert documented == set(inspect.signature(function).parameters)


@pytest.mark.parametrize("name", tarvex_dask.__all__)
def test_the_examples_print_what_they_show(name):
    (test,) = doctest.DocTestFinder(recurse=False).find(getattr(tarvex_dask, name), name, globs={})
    assert test.examples
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
