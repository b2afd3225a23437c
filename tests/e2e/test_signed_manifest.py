"""End-to-end: the real application and a release server on loopback (reached at its real
https address, as in test_notifications.py; needs root) that publishes an unsigned manifest.
Once frontend-trust.json beside the cache says that a signed manifest was accepted, the
dashboard's check is refused with its text and nothing is downloaded; without it the same
manifest is staged. Signed manifests themselves are checked against keys made by the unit tests
(tests/frontend_cache/signed_manifest_test.cpp): the build's own key has no private half here."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import DASHBOARD_READY, INVOKE, end_processes_under, private_home  # noqa: E402
from test_notifications import BUNDLE_VERSION, MANIFEST_PATH, ReleaseServer, trusting_wrapper  # noqa: E402
from webdriver import Session  # noqa: E402

IDENTIFIER = "com.tessaline.agent"


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("openssl"),
                     "needs root, unshare and openssl to give the application a trust store of its own")
class UnsignedManifestTest(unittest.TestCase):

    def start(self, trust):
        folder = tempfile.mkdtemp(prefix="tessaline-e2e-signed-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.release = ReleaseServer(folder)
        self.addCleanup(self.release.close)
        root, home, env = private_home("tessaline-e2e-signed-home-")
        self.addCleanup(shutil.rmtree, root, True)
        self.addCleanup(end_processes_under, root, home)
        self.data = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER)
        if trust is not None:
            os.makedirs(self.data, exist_ok=True)
            with open(os.path.join(self.data, "frontend-trust.json"), "w") as f:
                json.dump(trust, f)
        env.update({"https_proxy": self.release.proxy_url, "HTTPS_PROXY": self.release.proxy_url})
        self.session = Session(trusting_wrapper(folder, self.release.authority), env=env)
        self.addCleanup(self.session.close)
        self.session.wait_for(DASHBOARD_READY)

    def check(self):
        return self.session.execute_async(INVOKE, "check_frontend_update", None)

    def pending(self):
        return os.path.exists(os.path.join(self.data, "frontend-cache", "PENDING.json"))

    def test_an_unsigned_manifest_after_a_signed_one_is_refused_and_nothing_is_downloaded(self):
        self.start({"signed_once": True, "generated_at": {}})
        answer = self.check()
        self.assertEqual(answer, {"err": "frontend manifest refused: the release server published no signature, "
                                         "but it signed its manifest before"})
        self.assertEqual(self.release.requests, [MANIFEST_PATH, MANIFEST_PATH + ".minisig"])
        self.assertFalse(self.pending())

    def test_an_unsigned_manifest_is_staged_while_nothing_signed_was_seen(self):
        self.start(None)
        self.assertEqual(self.check(), {"ok": {"updated": True, "version": BUNDLE_VERSION}})
        self.assertTrue(self.pending())
        # Unsigned and without a time stamp: nothing to remember.
        self.assertFalse(os.path.exists(os.path.join(self.data, "frontend-trust.json")))


if __name__ == "__main__":
    unittest.main()
