# test-wheel-debian11: the release wheel on an older distribution. Included by
# the Makefile.

# The wheel on Debian 11 (glibc 2.31, its own Python 3.9), in a chroot that
# debootstrap makes in build/debian11; needs root and Debian's package mirror.
# The chroot trusts the certificates this machine trusts.
DEBIAN11 := build/debian11
DEBIAN11_RUN = chroot $(DEBIAN11) /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root

.PHONY: test-wheel-debian11

## the portable tests against the wheel on Debian 11, in a chroot (root, Debian's mirror)
test-wheel-debian11: wheel
	test -x $(DEBIAN11)/usr/bin/python3 || debootstrap --variant=minbase \
	  --include=python3,python3-venv,ca-certificates bullseye $(DEBIAN11) http://deb.debian.org/debian
	cp /etc/resolv.conf $(DEBIAN11)/etc/
	cp /etc/ssl/certs/ca-certificates.crt $(DEBIAN11)/etc/ssl/certs/
	rm -rf $(DEBIAN11)/tarvex && mkdir -p $(DEBIAN11)/tarvex && cp -r dist tests $(DEBIAN11)/tarvex/
	$(DEBIAN11_RUN) python3 -m venv /tarvex/venv
	$(DEBIAN11_RUN) /tarvex/venv/bin/pip install -q --cert /etc/ssl/certs/ca-certificates.crt \
	  $$(grep -E '^(numpy|scipy|pytest|hypothesis)==' requirements.txt) \
	  /tarvex/$$(ls dist/tarvex-*-cp39-*$(WHEEL_PLATFORM).whl)
	$(DEBIAN11_RUN) sh -c 'ldd --version | head -1; cd /tarvex && venv/bin/python $(PYTEST) -m portable tests'
