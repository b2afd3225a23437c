"""Dashboard bundles on trial, end to end: the real application under Xvfb, driven through
WebKitWebDriver, with bundles staged in its data folder as a check would leave them (versions/
<version>/ and PENDING.json). Each run's log (TESSALINE_LOG) and frontend-health.json say what
was decided; the window shows what is served."""
import hashlib
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import (BINARY, DASHBOARD_READY, INVOKE, end_processes_under, private_home,  # noqa: E402
                         wait_until)
from test_notifications import BUNDLE_VERSION, ReleaseServer, trusting_wrapper  # noqa: E402
from webdriver import Session  # noqa: E402

IDENTIFIER = "com.tessaline.agent"

# The page answers only once its load has finished: a call posted from the load event itself
# may reach the application before the load is reported finished.
HEALTHY = """<!doctype html><title>healthy bundle</title>
<script>addEventListener("load", () => setTimeout(() => window.tessaline.invoke("platform"), 200));</script>"""
THROWS = """<!doctype html><title>throwing bundle</title>
<script>throw new Error("broken before its first call"); window.tessaline.invoke("platform");</script>"""
# Calls 25 s after its load: after the 20 s bound.
LATE = """<!doctype html><title>late bundle</title>
<script>addEventListener("load", () => setTimeout(() => window.tessaline.invoke("platform"), 25000));</script>"""


class HealthTestCase(unittest.TestCase):
    def setUp(self):
        self.root, self.home, self.env = private_home("tessaline-e2e-health-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(end_processes_under, self.root, self.home)
        self.env["TESSALINE_LOG"] = "off,app_lib::frontend_cache=info"
        self.data = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER)
        self.cache = os.path.join(self.data, "frontend-cache")
        self.session = None
        self.runs = 0

    def stage(self, version, page):
        """A bundle as a check stages it; gives its SHA-256."""
        folder = os.path.join(self.cache, "versions", version)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "index.html"), "w") as f:
            f.write(page)
        sha = hashlib.sha256(page.encode()).hexdigest()
        with open(os.path.join(self.cache, "PENDING.json"), "w") as f:
            json.dump({"version": version, "min_app_version": None, "source_commit": None, "sha256": sha,
                       "generated_at": None}, f)
        return sha

    def start(self, binary=BINARY):
        self.stop()
        self.runs += 1
        self.log_path = os.path.join(self.root, f"run{self.runs}.log")
        self.log_file = open(self.log_path, "wb")
        self.session = Session(binary, env=self.env, stderr=self.log_file)
        self.session.wait_for(DASHBOARD_READY)

    def stop(self):
        if self.session is not None:
            self.session.close()
            self.session = None
            self.log_file.close()
            end_processes_under(self.root, self.home)

    def tearDown(self):
        self.stop()

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def logged(self, text, timeout=40):
        return wait_until(lambda: text in self.log(), timeout=timeout, step=0.2)

    def health(self):
        with open(os.path.join(self.data, "frontend-health.json")) as f:
            return json.load(f)

    def current(self):
        path = os.path.join(self.cache, "CURRENT.json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)["version"]

    def title(self):
        return self.session.execute("return document.title")


class TrialTest(HealthTestCase):
    def test_a_healthy_bundle_is_confirmed_and_stays(self):
        sha = self.stage("0.126.5-web.1", HEALTHY)
        self.start()
        self.assertEqual(self.title(), "healthy bundle")
        self.assertTrue(self.logged(f"frontend health: 0.126.5-web.1 ({sha}) passed"), self.log())
        self.start()
        self.assertEqual(self.title(), "healthy bundle")
        self.assertNotIn("on trial", self.log())
        self.assertEqual(self.current(), "0.126.5-web.1")
        self.assertIn(sha, self.health()["passed"])
        self.assertEqual(self.health()["bad"], [])

    def test_a_bundle_that_throws_before_its_first_call_is_rolled_back_at_the_next_start(self):
        sha = self.stage("0.126.5-web.2", THROWS)
        self.start()
        self.assertEqual(self.title(), "throwing bundle")
        self.assertTrue(self.logged(f"frontend health: 0.126.5-web.2 ({sha}) failed: no answered call within 20 s "
                                    "of the page's load; rolled back at the next start"), self.log())
        self.start()
        self.assertTrue(self.logged(f"frontend health: rolled back 0.126.5-web.2 ({sha}): no answered call within "
                                    "20 s of the page's load; serving the built-in dashboard"), self.log())
        self.assertNotEqual(self.title(), "throwing bundle")
        self.assertIsNone(self.current())
        self.assertEqual([b["sha256"] for b in self.health()["bad"]], [sha])

    def test_a_bundle_that_calls_only_after_the_bound_is_rolled_back(self):
        sha = self.stage("0.126.5-web.3", LATE)
        self.start()
        self.assertTrue(self.logged(f"frontend health: 0.126.5-web.3 ({sha}) failed"), self.log())
        # Its call comes 5 s later and changes nothing.
        self.assertFalse(self.logged(f"({sha}) passed", timeout=8), self.log())
        self.start()
        self.assertTrue(self.logged(f"frontend health: rolled back 0.126.5-web.3 ({sha})"), self.log())
        self.assertIsNone(self.current())

    def test_a_restart_during_the_trial_neither_confirms_nor_rolls_back(self):
        sha = self.stage("0.126.5-web.4", THROWS)
        self.start()
        self.assertTrue(self.logged(f"0.126.5-web.4 ({sha}) on trial, start 1 of 2", timeout=5), self.log())
        self.start()  # well within the bound
        self.assertTrue(self.logged(f"0.126.5-web.4 ({sha}) on trial, start 2 of 2", timeout=5), self.log())
        self.assertEqual(self.title(), "throwing bundle")
        self.assertEqual(self.current(), "0.126.5-web.4")
        self.assertEqual(self.health()["bad"], [])
        self.assertNotIn(sha, self.health()["passed"])

    def test_the_way_back_to_the_built_in_dashboard(self):
        sha = self.stage("0.126.5-web.5", HEALTHY)
        self.start()
        self.assertTrue(self.logged(f"({sha}) passed"), self.log())
        state = self.session.execute_async(INVOKE, "get_frontend_health", None)["ok"]
        self.assertEqual(state["in_use"], {"sha256": sha, "source": "cache", "version": "0.126.5-web.5"})
        state = self.session.execute_async(INVOKE, "use_builtin_frontend", None)["ok"]
        self.assertEqual(state["in_use"]["source"], "bundled")
        self.assertTrue(state["builtin_chosen"])
        self.session.execute("location.reload(); return 1;")
        self.assertTrue(wait_until(lambda: self.session.execute(
            "return document.readyState === 'complete' && !!document.querySelector('[data-testid=health-card]')")))
        self.start()
        self.assertIsNotNone(self.session.execute("return document.querySelector('[data-testid=health-card]')"))
        self.assertIn(sha, self.health()["declined"])


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("openssl"),
                     "needs root, unshare and openssl to give the application a trust store of its own")
class ReleasedBundleTest(HealthTestCase):
    """A bundle that a check staged from the release server fails its trial, is rolled back, and
    is not staged again when the server still offers it."""

    def test_a_bundle_rolled_back_is_skipped_at_the_next_check(self):
        folder = tempfile.mkdtemp(prefix="tessaline-e2e-health-release-")
        self.addCleanup(shutil.rmtree, folder, True)
        release = ReleaseServer(folder, page=THROWS.encode())
        self.addCleanup(release.close)
        self.env.update({"https_proxy": release.proxy_url, "HTTPS_PROXY": release.proxy_url})
        wrapper = trusting_wrapper(folder, release.authority)
        check = lambda: self.session.execute_async(INVOKE, "check_frontend_update", None)  # noqa: E731

        self.start(wrapper)
        self.assertEqual(check(), {"ok": {"updated": True, "version": BUNDLE_VERSION}})
        self.start(wrapper)
        self.assertEqual(self.title(), "throwing bundle")
        self.assertTrue(self.logged(f"frontend health: {BUNDLE_VERSION} ({release.sha256}) failed"), self.log())
        self.start(wrapper)
        self.assertTrue(self.logged(f"frontend health: rolled back {BUNDLE_VERSION} ({release.sha256})"), self.log())
        self.assertNotEqual(self.title(), "throwing bundle")

        del release.requests[:]
        self.assertEqual(check(), {"ok": {"updated": False, "version": None}})
        self.assertNotIn(f"/bundles/{BUNDLE_VERSION}.tar.gz", release.requests, "downloaded again")
        self.assertTrue(self.logged(f"sha256={release.sha256} reason=failed_health_check"), self.log())
        self.assertIsNone(self.current())


if __name__ == "__main__":
    unittest.main()
