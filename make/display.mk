# What Qt needs of the system for the napari tests to draw: Xvfb and Mesa's
# OpenGL (Qt loads both at run time), and every library that Qt's xcb
# platform plugin links, which Qt's wheel does not bring: without one of them
# Qt aborts the whole test process. Debian's names, the libraries as
#   ldd PyQt5/Qt5/plugins/platforms/libqxcb.so PyQt5/Qt5/plugins/xcbglintegrations/*.so \
#     PyQt5/Qt5/lib/libQt5{XcbQpa,Gui,Widgets}.so.5 | awk '/=> \//{print $3}' | xargs readlink -f | xargs dpkg -S
# lists them here (but those of the C runtime and of the system's core). Included by the Makefile.
DISPLAY_PACKAGES := xvfb libgl1-mesa-dri libgl1 libegl1 libfontconfig1 libfreetype6 libglib2.0-0 \
  libx11-6 libx11-xcb1 libxkbcommon0 libxkbcommon-x11-0 libxcb1 libxcb-glx0 libxcb-icccm4 libxcb-image0 \
  libxcb-keysyms1 libxcb-randr0 libxcb-render0 libxcb-render-util0 libxcb-shape0 libxcb-shm0 libxcb-sync1 \
  libxcb-util1 libxcb-xfixes0 libxcb-xinerama0 libxcb-xkb1 libxcb-cursor0

.PHONY: display-packages

## installs what Qt needs to draw napari in the tests: Xvfb, Mesa, Qt's xcb libraries (apt-get, as root)
display-packages:
	@if dpkg -s $(DISPLAY_PACKAGES) >/dev/null 2>&1; then echo "display-packages: every one installed"; \
	elif [ "$$(id -u)" != 0 ]; then echo "error: installing them needs root; run: sudo apt-get install \
	  $(DISPLAY_PACKAGES)" >&2; exit 1; \
	else apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(DISPLAY_PACKAGES) >/dev/null \
	  && echo "display-packages: installed"; fi
