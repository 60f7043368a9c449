# Thin driver over CMake: make run, make test, make soak, make soak-max, make
# fuzz, make bench, make lint.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests spend most of their time in five-second countdowns, not on a core:
# four at a time for each core this machine gives the run.
TEST_JOBS ?= $(shell echo $$(( 4 * $$(nproc) )))

.PHONY: all deps build run test lint clean bench

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# make run: the server alone, in a tree of its own that configures neither
# the tests nor the load generator, so that it needs only the compiler,
# CMake and Ninja.
RUN_BUILD ?= $(BUILD)-server

.PHONY: run-deps
run-deps:
	@scripts/install-deps run

$(RUN_BUILD)/build.ninja:
	cmake -S . -B $(RUN_BUILD) -G Ninja -DBUILD_TESTING=OFF -DVIREZ_BUILD_BENCH=OFF

run: run-deps $(RUN_BUILD)/build.ninja
	cmake --build $(RUN_BUILD) -j $(JOBS) --target virez
	./$(RUN_BUILD)/virez

# The game in a browser: the server, lighttpd serving web/ on PLAY_PORT
# (8057) and bridging its WebSockets, and a computer opponent (none with
# BOT=0); Ctrl-C stops them. PLAY_CERT=cert.pem PLAY_KEY=key.pem: https and
# wss on that port; PLAY_ORIGINS: more origins of the game.
# play-screenshot rewrites docs/play.png from a headless game against the bot.
.PHONY: play play-screenshot
# It builds only the server and the bot, and installs no npm module: those
# are the browser tests'.
play:
	@scripts/install-deps play
	scripts/play $(BUILD)

play-screenshot: build
	VIREZ=$(BUILD)/virez VIREZ_BOT=$(BUILD)/tools/virez-bot WEB_ARTIFACTS=$(BUILD)/web-artifacts \
	  tests/system/in-netns node tests/e2e/screenshot.js docs/play.png

# The suite, then the suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, each in a build tree
# of its own (any report from any process fails the run), then ten seconds of
# the relay fuzzer.
test: build lint
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 120
	scripts/test-sanitized asan $(BUILD)-asan -j $(TEST_JOBS) --timeout 240
	scripts/test-sanitized tsan $(BUILD)-tsan -j $(TEST_JOBS) --timeout 240
	$(MAKE) fuzz-smoke

# 2,000 games of mixed traffic for a minute, every byte checked, and the server
# back where it started (root: a private network namespace).
SOAK_GAMES ?= 2000
SOAK_SECONDS ?= 60
.PHONY: soak
soak: build
	SOAK_GAMES=$(SOAK_GAMES) SOAK_SECONDS=$(SOAK_SECONDS) $(BUILD)/tests/soak_test

# As many games as the server's descriptor limit allows, with misbehaving
# clients (resets, half-closes, silences, a stalled reader under a flood)
# mixed in, for SOAK_SECONDS given on the command line or in the environment,
# ten minutes otherwise; every byte checked and the server back where it
# started (root). Not part of test: too long.
SOAK_MAX_SECONDS = $(if $(filter command line environment,$(origin SOAK_SECONDS)),$(SOAK_SECONDS),600)
.PHONY: soak-max
soak-max: build
	SOAK_MAX=1 SOAK_SECONDS=$(SOAK_MAX_SECONDS) $(BUILD)/tests/soak_test --gtest_filter='SoakMax.*'

# Two servers behind HAProxy (deploy/haproxy.cfg, balance first) on a small
# network of namespaces (root): consecutive players paired on the first server
# until it is full, then on the second, and a server taken down ending only
# its own games.
.PHONY: test-cluster
test-cluster: build
	@scripts/install-deps cluster
	tests/system/check-cluster $(BUILD)

SOURCES = $(wildcard src/*.cpp tools/*.cpp tools/*/*.cpp)
HEADERS = $(wildcard src/*.hpp src/*/*.hpp tools/*.hpp tools/*/*.hpp)

# Every shell file of the tree: the entry points, the test drivers, the
# packages' tests and maintainer scripts, the bridge's origins.
SHELL_FILES = $(wildcard scripts/*) $(filter-out tests/system/ws-probe,$(wildcard tests/system/*)) \
  $(filter-out debian/tests/control,$(wildcard debian/tests/*)) \
  $(wildcard debian/*.postinst debian/*.prerm debian/*.postrm) debian/restart-if-idle \
  dist/lighttpd/virez-web-origins
# The page's modules and their tests, parsed as Node would load them.
JS_FILES = $(wildcard web/*.js web/test/*.js tests/e2e/*.js)

# wire-facts rewrites the page's and the shell's copies of the wire's facts
# from src/wire/protocol.hpp; the unit test wire_facts checks them.
.PHONY: wire-facts
wire-facts: build
	$(BUILD)/tools/wire-facts js > web/wire.js
	$(BUILD)/tools/wire-facts sh > scripts/wire.sh

lint: $(BUILD)/build.ninja
	clang-format --dry-run --Werror $(SOURCES) $(HEADERS) $(wildcard tests/*.cpp tests/*.hpp tests/fuzz/*.cpp)
	printf '%s\n' $(SOURCES) | xargs -P $(JOBS) -n 1 clang-tidy --quiet -p $(BUILD)
	cppcheck --quiet --error-exitcode=1 --enable=warning,style,performance,portability \
	  --std=c++20 --inline-suppr --suppress=missingIncludeSystem src/ $(wildcard tools/) tests/fuzz/
	shellcheck -x $(SHELL_FILES)
	for f in $(JS_FILES); do node --check "$$f" || exit 1; done

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(RUN_BUILD) $(FUZZ_BUILD)

# The benchmark: a fresh server per run in a private network namespace (root),
# docs/benchmarks.md, docs/bench-latency.png and docs/bench-browser.png
# rewritten. Not part of test.
bench: build
	scripts/bench $(BUILD)

# Installing, the Debian package, and their checks (root for check-package).
PREFIX ?= /usr/local

.PHONY: install package check-dist check-package

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian packages (virez, virez-web, virez-tools) and their -dbgsym,
# built by dpkg-buildpackage from a copy of the tree (its files under git,
# committed or not) in $(BUILD)/package/src, which it leaves clean: the .debs
# land beside it. It installs only what the packages' build and checks need.
PACKAGE_DIR = $(BUILD)/package
# check-package's testbed base and the earlier releases it upgrades from,
# kept across runs.
PACKAGE_CACHE = $(BUILD)/package-cache

package:
	@scripts/install-deps package
	rm -rf $(PACKAGE_DIR)
	mkdir -p $(PACKAGE_DIR)/src
	git ls-files -z --cached --others --exclude-standard | \
	  tar --null --files-from=- --ignore-failed-read -cf - | tar -xf - -C $(PACKAGE_DIR)/src
	cd $(PACKAGE_DIR)/src && dpkg-buildpackage -us -uc -b --post-clean -J$(JOBS)

check-dist: build
	tests/system/check-dist $(BUILD)

# lintian, then autopkgtest and piuparts in clean testbeds (root).
check-package: package
	tests/system/check-package $(PACKAGE_DIR) $(PACKAGE_CACHE)

# The relay fuzzer: clang and libFuzzer, in a build tree of its own.
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60

.PHONY: fuzz-deps fuzz-build fuzz fuzz-smoke

# clang and libFuzzer's runtime, installed when missing.
fuzz-deps:
	@scripts/install-deps fuzz

# Its own project, so the main build stays g++.
$(FUZZ_BUILD)/build.ninja:
	cmake -S tests/fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++

# The fuzzer, over the server's own units.
fuzz-build: fuzz-deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# The handshake and the relay's handling of each message under libFuzzer for
# FUZZ_TIME seconds; fails when an input breaks a rule or a sanitizer fires.
fuzz: fuzz-build
	scripts/fuzz $(FUZZ_BUILD) $(FUZZ_TIME)

# The same for ten seconds, short enough for every test run.
fuzz-smoke: fuzz-build
	scripts/fuzz $(FUZZ_BUILD) 10
