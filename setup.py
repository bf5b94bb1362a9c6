"""Build and install the Tessaradyn extension module.

The module is built from the kernel, the hand-written wrapper source and
NumPy's f2py support runtime (fortranobject.c), which is taken at build
time from the NumPy that the module is compiled against.  The same file
serves setuptools 44 on Python 2.7 and current setuptools on Python 3.

On Python 3 it also installs the melt driver `tessaradyn_melt` with its
own small extension, the cell-grid builder of the Verlet-list table.
"""
import glob
import os
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))

# Every floating-point operation of the kernel is rounded on its own, so
# no contraction into fused multiply-adds and no value-unsafe math.  Only
# the initialiser is exported (hidden visibility plus the version script).
COMPILE_ARGS = ["-O3", "-ffp-contract=off", "-fno-fast-math",
                "-fvisibility=hidden"]
LINK_ARGS = ["-fvisibility=hidden"]

# Flags from the interpreter's own build that do not apply to C++ and only
# produce warnings there.
C_ONLY_FLAGS = ("-Wstrict-prototypes",)
# Python 2.7's headers declare 'register' parameters, which C++17 warns of.
CXX_ONLY_ARGS = ["-Wno-register"]
CXX_SUFFIXES = (".cpp", ".cc", ".cxx")


# Extensions built with NumPy's f2py support runtime.
F2PY_RUNTIME_USERS = ("Tessaradyn", "Tessaradyn_threaded")
# Extensions that draw through NumPy's own random distributions (its static
# npyrandom library), so as to continue a Generator's stream bit for bit.
NPYRANDOM_USERS = ("tessaradyn_melt._prepare",)


class build_ext_numpy(build_ext):
    """Adds NumPy's headers and its f2py support runtime at build time."""

    def build_extensions(self):
        import numpy
        f2py_src = os.path.join(os.path.dirname(numpy.__file__),
                                "f2py", "src")
        runtime = os.path.join(f2py_src, "fortranobject.c")
        for ext in self.extensions:
            if numpy.get_include() not in ext.include_dirs:
                ext.include_dirs.append(numpy.get_include())
            if ext.name in NPYRANDOM_USERS and "npyrandom" not in ext.libraries:
                ext.library_dirs.append(os.path.join(os.path.dirname(numpy.__file__),
                                                     "random", "lib"))
                ext.libraries += ["npyrandom", "m"]
            if ext.name not in F2PY_RUNTIME_USERS:
                continue
            if f2py_src not in ext.include_dirs:
                ext.include_dirs.append(f2py_src)
            if runtime not in ext.sources:
                ext.sources.append(runtime)
        for attr in ("compiler_so", "compiler_so_cxx", "compiler_cxx"):
            command = getattr(self.compiler, attr, None)
            if isinstance(command, list):
                setattr(self.compiler, attr,
                        [arg for arg in command if arg not in C_ONLY_FLAGS])
        self._add_cxx_only_args()
        build_ext.build_extensions(self)

    def _add_cxx_only_args(self):
        """Passes CXX_ONLY_ARGS to C++ sources only; the C runtime is
        compiled as C and would warn about them."""
        compile_one = getattr(self.compiler, "_compile", None)
        if compile_one is None:
            return

        def _compile(obj, src, ext, cc_args, extra_postargs, pp_opts):
            if src.endswith(CXX_SUFFIXES):
                extra_postargs = list(extra_postargs) + CXX_ONLY_ARGS
            compile_one(obj, src, ext, cc_args, extra_postargs, pp_opts)

        self.compiler._compile = _compile


class build_py_current(build_py):
    """Copies the packages' modules into a build folder that holds only
    them: a module left there by an earlier build (one that has since
    become a package, say) would otherwise be installed beside them."""

    def run(self):
        current = set(os.path.normpath(path) for path in self.get_outputs()
                      if path.endswith(".py"))
        for package in self.packages or ():
            folder = os.path.join(self.build_lib, *package.split("."))
            for path in glob.glob(os.path.join(folder, "*.py")):
                if os.path.normpath(path) not in current:
                    os.remove(path)
        build_py.run(self)


KERNEL_HEADERS = sorted(glob.glob("kernel/*.h") + glob.glob("kernel/avx2/*.h"))
# The wrapper's parts (module/Tessaradynmodule.cpp includes them).
MODULE_HEADERS = sorted(glob.glob("module/*.h"))


def version_script(name):
    return "-Wl,--version-script=" + os.path.join(HERE, "module", name)


extension = Extension(
    "Tessaradyn",
    sources=["module/Tessaradynmodule.cpp", "kernel/Tessaradyn.cpp"],
    depends=KERNEL_HEADERS + MODULE_HEADERS + ["module/Tessaradyn.map"],
    include_dirs=["kernel"],
    extra_compile_args=COMPILE_ARGS,
    extra_link_args=LINK_ARGS + [version_script("Tessaradyn.map")],
    language="c++",
)

MELT = ["scipy", "matplotlib", "gsd", "tqdm", "freud-analysis", "threadpoolctl"]

# The same routines on several threads: the same wrapper source built as a
# second module (see module/Tessaradyn_threadedmodule.cpp).
threaded_extension = Extension(
    "Tessaradyn_threaded",
    sources=["module/Tessaradyn_threadedmodule.cpp", "kernel/Tessaradyn.cpp",
             "kernel/Tessaradyn_threaded.cpp"],
    depends=KERNEL_HEADERS + MODULE_HEADERS + [
        "module/Tessaradynmodule.cpp", "module/Tessaradyn_threaded.map"],
    include_dirs=["kernel"],
    extra_compile_args=COMPILE_ARGS + ["-pthread"],
    extra_link_args=LINK_ARGS + ["-pthread",
                                 version_script("Tessaradyn_threaded.map")],
    language="c++",
)

extensions = [extension, threaded_extension]
options = {}
if sys.version_info[0] >= 3 and os.path.isdir(
        os.path.join(HERE, "driver", "tessaradyn_melt")):
    extensions.append(Extension(
        "tessaradyn_melt._neighbours",
        sources=["driver/tessaradyn_melt/_neighbours.cpp"],
        extra_compile_args=COMPILE_ARGS,
        extra_link_args=["-fvisibility=hidden"],
        language="c++",
    ))
    # The modules on the engine's machinery (engine/), sharing the kernel's
    # pair and bond physics: the driver's time loop, the preparation's
    # push-off, the double-bridging stage and the primitive-path minimiser.
    for name, source in (("_engine", "python_module.cpp"), ("_prepare", "prepare_module.cpp"),
                         ("_bridging", "bridging_module.cpp"),
                         ("_primitive_path", "primitive_path_module.cpp")):
        extensions.append(Extension(
            "tessaradyn_melt." + name,
            sources=["engine/" + source],
            depends=KERNEL_HEADERS + sorted(glob.glob("engine/*.h")),
            include_dirs=["engine", "kernel"],
            extra_compile_args=COMPILE_ARGS + ["-pthread"],
            extra_link_args=["-fvisibility=hidden", "-pthread"],
            language="c++",
        ))
    options.update(
        packages=["tessaradyn_melt", "tessaradyn_melt.sweep"],
        package_dir={"": "driver"},
        entry_points={"console_scripts": [
            "tessaradyn-melt = tessaradyn_melt.cli:main"]},
        package_data={"tessaradyn_melt": ["data/*.json"]},
        extras_require={
            "melt": MELT,
            # tessaradyn-melt sweep: studies on a Dask cluster
            "sweep": MELT + ["dask", "distributed", "bokeh"],
        },
    )

setup(
    name="Tessaradyn",
    version="0.1.0",
    description="Force-field kernel for molecular dynamics of bead-spring "
                "chains in a periodic box",
    ext_modules=extensions,
    cmdclass={"build_ext": build_ext_numpy, "build_py": build_py_current},
    install_requires=["numpy"],
    zip_safe=False,
    **options
)
