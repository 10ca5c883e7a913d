"""The web pages in a real browser (headless Chromium through Selenium), used
as an administrator would: the welcome page, the settings form reached by its
link, an HTTP port change answered at the new port, a key and certificate
uploaded, the signing request downloaded and the dump read.  A form on a page
of another local site that posts to the agent is refused.  Screenshots go to
<build dir>/test-output/pages/."""
import base64
import http.server
import os
import subprocess
import threading
import time

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from agent_support import CONFIG, REG_DWORD, accounts, agent, read_values  # noqa: F401
from conftest import free_port
from web_support import ADMIN, BUILD_DIR

SHOTS = os.path.join(BUILD_DIR, "test-output", "pages")


@pytest.fixture
def browser(tmp_path):
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=900,900",
                 "--user-data-dir=" + str(tmp_path / "profile")):
        options.add_argument(flag)
    options.accept_insecure_certs = True
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    driver.downloads = downloads
    # The Basic credentials a person types into the browser's dialog.
    token = base64.b64encode("{}:{}".format(*ADMIN).encode()).decode()
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                           {"headers": {"Authorization": "Basic " + token}})
    driver.execute_cdp_cmd("Page.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": str(downloads)})
    yield driver
    driver.quit()


def shot(driver, name):
    os.makedirs(SHOTS, exist_ok=True)
    driver.save_screenshot(os.path.join(SHOTS, name + ".png"))


def image_loaded(driver, source):
    image = driver.find_element(By.CSS_SELECTOR, 'img[src="%s"]' % source)
    return driver.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0",
                                 image)


def wait_for(condition, seconds=20):
    """The page a click started may still be loading."""
    end = time.time() + seconds
    while not condition() and time.time() < end:
        time.sleep(0.1)
    assert condition()


def submit(driver):
    driver.find_element(By.CSS_SELECTOR, 'input[type="SUBMIT"]').click()


def new_pair(tmp_path):
    key, cert = tmp_path / "web.key", tmp_path / "web.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    str(key), "-out", str(cert), "-days", "30", "-subj", "/CN=browser.example.com"],
                   check=True, capture_output=True)
    return key.read_text(), cert.read_text()


def test_an_administrator_uses_the_pages(agent, browser, tmp_path):
    agent.set_ports()
    agent.start()
    base = "http://127.0.0.1:%d" % agent.http
    browser.get(base + "/")
    assert browser.current_url == base + "/welcome"
    assert "Welcome" in browser.title
    assert "Welcome to Tarvex\u00ae Host Agent" in browser.page_source
    assert image_loaded(browser, "/media/vendor.gif")
    shot(browser, "welcome")

    browser.find_element(By.LINK_TEXT, "Edit Settings").click()
    assert browser.current_url == base + "/admin/form"
    assert image_loaded(browser, "/media/lock.png")
    shot(browser, "settings")

    new_port = free_port()
    port_box = browser.find_element(By.NAME, "HTTP-Port")
    port_box.clear()
    port_box.send_keys(str(new_port))
    submit(browser)
    wait_for(lambda: browser.current_url.startswith("http://127.0.0.1:%d/" % new_port))
    assert browser.current_url.startswith("http://127.0.0.1:%d/admin/form?" % new_port)
    assert "Changed HTTP Port to %d." % new_port in browser.page_source
    assert image_loaded(browser, "/media/info.png")
    shot(browser, "settings-changed")
    agent.http = new_port
    assert read_values(agent.store, CONFIG)["HTTP-Port"] == (REG_DWORD, str(new_port))

    # A certificate with its key, through the secure page.
    key, cert = new_pair(tmp_path)
    browser.get("https://127.0.0.1:%d/admin/cert?advanced=1" % agent.https)
    shot(browser, "certificate")
    browser.find_element(By.NAME, "key").send_keys(key)
    browser.find_element(By.NAME, "cert").send_keys(cert)
    submit(browser)
    wait_for(lambda: "Updated certificate." in browser.page_source)
    assert "browser.example.com" in browser.page_source
    shot(browser, "certificate-updated")

    browser.find_element(By.LINK_TEXT, "Download certificate signing request").click()
    csr = browser.downloads / "builtin.csr"
    wait_for(lambda: csr.exists() and csr.stat().st_size > 0)
    assert csr.read_text().startswith("-----BEGIN CERTIFICATE REQUEST-----")

    browser.get("http://127.0.0.1:%d/admin/diag" % new_port)
    text = browser.find_element(By.TAG_NAME, "body").text
    assert text.startswith("Diagnostics") and "File System:" in text
    shot(browser, "diagnostics")
    agent.stop()


class Lure(http.server.BaseHTTPRequestHandler):
    """Another local site whose page posts a form to the agent at once."""
    target = ""

    def do_GET(self):
        page = ('<html><body><form id="f" method="POST" action="%s">'
                '<input name="PLX-Port" value="2999"></form>'
                '<script>document.getElementById("f").submit()</script></body></html>'
                % self.target).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    def log_message(self, *args):
        pass


def test_a_form_of_another_site_is_refused(agent, browser):
    agent.set_ports()
    agent.start()
    Lure.target = "http://127.0.0.1:%d/admin/setopts" % agent.http
    site = http.server.HTTPServer(("127.0.0.1", 0), Lure)
    thread = threading.Thread(target=site.serve_forever)
    thread.start()
    try:
        browser.get("http://127.0.0.1:%d/" % site.server_address[1])
        wait_for(lambda: "403 Forbidden" in browser.page_source)
        shot(browser, "cross-site-refused")
    finally:
        site.shutdown()
        thread.join()
        site.server_close()
    assert read_values(agent.store, CONFIG)["PLX-Port"] == (REG_DWORD, "8080")
    assert "Refused a cross-site submit" in agent.log()
    agent.stop()
