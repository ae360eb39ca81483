"""What ships: type stubs that mypy --strict accepts on the typed example, and the
self-contained wheel installed into a fresh environment that never sees the build tree."""

import ast
import inspect
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_mypy_strict_accepts_the_typed_example_and_the_cli():
    pytest.importorskip("mypy")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         str(ROOT / "examples" / "typed_example.py"), str(ROOT / "python" / "norvex_cli")],
        capture_output=True, text=True, cwd=ROOT,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_catches_a_wrong_use_through_the_stubs(tmp_path):
    pytest.importorskip("mypy")
    wrong = tmp_path / "wrong.py"
    wrong.write_text(
        "from norvex_python import PyNorvex\n"
        "e = PyNorvex('x.db')\n"
        "n: str = e.forget_person('id')\n"
        "e.list_memories(tier='attic')\n"
    )
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", str(wrong)],
                          capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 1
    assert 'Incompatible types in assignment (expression has type "int"' in done.stdout
    assert 'Argument "tier" to "list_memories"' in done.stdout


def _installed_stubs():
    """The stub package as installed: the build generates it from the module."""
    for entry in map(pathlib.Path, sys.path):
        if (entry / "norvex_python-stubs" / "__init__.pyi").exists():
            return entry / "norvex_python-stubs"
    pytest.fail("no norvex_python-stubs installed")


def _stub_classes(path):
    tree = ast.parse(path.read_text(encoding="utf-8"))
    return {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}


def test_stub_docstrings_are_the_module_texts():
    """Editors and the reference show the stubs' texts: each must be the module's own."""
    import norvex_python
    from norvex_python import embedders

    stubs = _installed_stubs()
    classes = {**_stub_classes(stubs / "__init__.pyi"), **_stub_classes(stubs / "embedders.pyi")}
    runtime = {"PyNorvex": norvex_python.PyNorvex, "AsyncNorvex": norvex_python.AsyncNorvex,
               "SentenceTransformers": embedders.SentenceTransformers,
               **{name: getattr(norvex_python, name) for name in (
                   "NorvexError", "InvalidInput", "NotFound", "StorageError", "ReadOnly",
                   "Closed")}}
    assert set(runtime) <= set(classes)
    for name, cls in runtime.items():
        node = classes[name]
        assert ast.get_docstring(node) == inspect.cleandoc(cls.__doc__), name
        for fn in node.body:
            if not isinstance(fn, (ast.FunctionDef, ast.AsyncFunctionDef)):
                continue
            member = getattr(cls, fn.name)
            doc = getattr(member, "__doc__", None)
            if fn.name == "__init__" or (fn.name.startswith("__") and ast.get_docstring(fn) is None):
                continue
            assert ast.get_docstring(fn) is not None, f"{name}.{fn.name} has no docstring"
            assert ast.get_docstring(fn) == inspect.cleandoc(doc), f"{name}.{fn.name}"
    # Every public method of the engine is in the stubs, for both classes.
    for name in ("PyNorvex", "AsyncNorvex"):
        stubbed = {f.name for f in classes[name].body
                   if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef))}
        public = {n for n in dir(norvex_python.PyNorvex)
                  if not n.startswith("_") and callable(getattr(norvex_python.PyNorvex, n))}
        assert public <= stubbed, (name, public - stubbed)


def test_the_reference_and_the_guides_build(tmp_path):
    pytest.importorskip("pdoc")
    done = subprocess.run(["bash", str(ROOT / "scripts" / "docs.sh"), str(tmp_path / "docs")],
                          capture_output=True, text=True, env={**os.environ, "PY": sys.executable,
                                                               "PYTHON": sys.executable})
    assert done.returncode == 0, done.stderr
    api = (tmp_path / "docs" / "norvex_python.html").read_text(encoding="utf-8")
    for text in ('id="PyNorvex.ingest"', 'id="AsyncNorvex.ingest"',
                 "Ingest a new memory from any channel.", 'id="PyNorvex.forget_person"'):
        assert text in api, text
    for guide in ("index", "guide-assistant", "guide-group-chat", "guide-import", "guide-mcp"):
        page = (tmp_path / "docs" / f"{guide}.html").read_text(encoding="utf-8")
        assert "<h1" in page and ".md\"" not in page, guide


def _wheels():
    """The wheels named by NORVEX_WHEELS (whitespace-separated paths, as scripts/wheel.sh
    prints them)."""
    return [pathlib.Path(w) for w in os.environ.get("NORVEX_WHEELS", "").split()]


def _interpreter_for(wheel):
    """The CPython the wheel was built for: pyenv's newest of that version, else python3.X."""
    tag = wheel.name.split("-")[2]  # cp312
    version = f"{tag[2]}.{tag[3:]}"
    if f"cp{sys.version_info[0]}{sys.version_info[1]}" == tag:
        return sys.executable
    root = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv"))
    found = sorted(root.glob(f"versions/{version}.*/bin/python{version}"))
    return str(found[-1]) if found else shutil.which(f"python{version}")


@pytest.mark.skipif(not _wheels(), reason="NORVEX_WHEELS names no wheel")
@pytest.mark.parametrize("wheel", _wheels(), ids=lambda w: w.name.split("-")[2])
def test_wheel_installs_into_a_fresh_venv_and_runs_the_examples(tmp_path, wheel):
    assert "manylinux" in wheel.name
    interpreter = _interpreter_for(wheel)
    assert interpreter, f"no interpreter for {wheel.name}"
    env_dir = tmp_path / "venv"
    subprocess.run([interpreter, "-m", "venv", str(env_dir)], check=True)
    python = env_dir / "bin" / "python"
    # No index, no build tree: only the wheel itself.
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-index", str(wheel)],
                   check=True)
    work = tmp_path / "work"
    work.mkdir()
    clean_env = {"PATH": f"{env_dir / 'bin'}:/usr/bin:/bin", "HOME": str(tmp_path)}

    def run(*argv):
        done = subprocess.run([str(python), *map(str, argv)], capture_output=True, text=True,
                              cwd=work, env=clean_env)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    # The module resolves every library from the wheel's own copies, none from /usr.
    module = run("-c", "import norvex_python._native as m; print(m.__file__)").strip()
    assert str(env_dir) in module
    linked = subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout
    for lib in ("libsqlite3", "libsimdjson", "libicuuc", "libtbb"):
        line = next(line for line in linked.splitlines() if lib in line)
        assert "norvex.libs" in line, line

    assert "== Consolidation" in run(ROOT / "examples" / "demo.py", work / "demo.db")
    assert "exported" in run(ROOT / "examples" / "typed_example.py", work)
    stats = subprocess.run([str(env_dir / "bin" / "norvex"), "stats", str(work / "demo.db")],
                           capture_output=True, text=True, env=clean_env)
    assert stats.returncode == 0 and "episodic:" in stats.stdout
    site = env_dir.glob("lib/python*/site-packages")
    assert [d for d in site if (d / "norvex_python-stubs" / "__init__.pyi").exists()]


def test_a_source_build_names_every_missing_debian_package(tmp_path):
    """CMake is told the libraries are not there, as on a machine without the -dev packages."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("no cmake")
    done = subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(tmp_path), "-DNORVEX_BUILD_PYTHON=OFF",
         "-DNORVEX_BUILD_TESTS=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=TRUE",
         "-DCMAKE_DISABLE_FIND_PACKAGE_TBB=TRUE"],
        capture_output=True, text=True,
    )
    assert done.returncode != 0
    message = " ".join(done.stderr.split())
    assert ("Could NOT find SQLite3, TBB: install the Debian packages libsqlite3-dev libtbb-dev"
            in message), done.stderr
