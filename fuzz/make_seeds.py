#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are committed; run this again after changing it. Needs the openssl
command (the encrypted box reply). Deep nesting and long strings are here on
purpose: the readers must meet inputs of that shape from the start.
"""
import gzip
import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

# Nesting of the deep seeds: far over the readers' limit of 512 levels,
# about three quarters of what overflows the stack of a reader without a
# limit that frees its tree recursively (in the fuzz build, where frames are
# large: some 125,000 levels). Objects take more bytes per level.
DEEP = 98304
DEEP_OBJECTS = 16384
LONG = 200000


def write(target, name, data):
    if isinstance(data, str):
        data = data.encode()
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def config_record():
    keys = ["group_u", "attach_domain", "dont_touch_domains", "dont_touch_ips", "local_net_ips", "mac",
            "dnsservers", "dnsserverv4", "dnsserverv6", "cache_ttl", "drop_aaaa", "permit_aaaa", "group_s",
            "group_k", "group_a", "u_p", "d_p", "is_disabled", "is_user_disabled",
            "is_user_disabled_smartcache", "blockpage_ips", "start_capture", "is_movralin_working",
            "is_local_network", "is_smartcache_enabled", "start_smartcache", "override_api_url",
            "override_dns_ping", "is_notif_enabled", "is_enable_local_detect", "local_detect_domain",
            "local_detect_ip", "hostname", "IP", "is_enable_ssl_blockpage", "ssl_blockpage_ips", "use_rc_package",
            "user"]
    ints = {"cache_ttl", "drop_aaaa", "permit_aaaa", "is_disabled", "is_user_disabled",
            "is_user_disabled_smartcache", "start_capture", "is_smartcache_enabled", "start_smartcache",
            "is_notif_enabled", "is_enable_local_detect"}
    bools = {"is_movralin_working", "is_local_network", "is_enable_ssl_blockpage", "use_rc_package"}
    lists = {"blockpage_ips", "ssl_blockpage_ips"}

    def zero(k):
        return "0" if k in ints else "false" if k in bools else "null" if k in lists else '""'

    write("config_record", "zero_record.json", "{" + ",".join('"%s":%s' % (k, zero(k)) for k in keys) + "}")
    write("config_record", "record.json",
          '{"GROUP_U":"0b6c1f7e-0d1c-4b5e-9c55-3f1e2a7d9b10","attach_domain":".example",'
          '"dont_touch_domains":".corp.example, .lan,\\u003cx\\u003e","dnsservers":"127.0.0.1 127.0.0.2",'
          '"cache_ttl":-9223372036854775808,"drop_aaaa":1,"blockpage_ips":["127.0.0.9",""],'
          '"ssl_blockpage_ips":[],"is_enable_ssl_blockpage":true,"d_p":"\\ud83d\\ude00\\u00e9\\"\\\\",'
          '"ip":"127.0.0.7","mac":"aa:bb:cc:dd:ee:ff","unknown":{"a":[1,2.5e3,null,{"b":true}]},'
          '"drop_aaaa":0}\n')
    write("config_record", "null.json", " null ")
    write("config_record", "deep_arrays.json", '{"blockpage_ips":' + "[" * DEEP + "]" * DEEP + "}")
    write("config_record", "deep_objects.json",
          '{"unknown":' + '{"a":' * DEEP_OBJECTS + "1" + "}" * DEEP_OBJECTS + "}")
    write("config_record", "long_string.json",
          '{"dont_touch_domains":"' + ".shop.example,\\u00e9\\t" * (LONG // 22) + '"}')


def portal_reply():
    write("portal_reply", "items.json",
          '{"items":[{"conf":{"isDisabled":0,"isSmartCacheEnabled":1,"disablePassword":"2bb80d",'
          '"uninstallPassword":null},"serial":"A1"},{"conf":null,"serial":"A2"}]}')
    write("portal_reply", "box_conf.json",
          '{"donttouchdomains":".corp.example","donttouchips":"","localnetips":"127.0.0.53",'
          '"uninstallPassword":"u","disablePassword":"d","is_notif_enabled":1,"isEnableLocalDedect":1,'
          '"localDetectDomain":"probe.test","localDetectIp":"127.0.0.8","blockpageips":["127.0.0.9"],'
          '"isEnableSslBlockPage":true,"sslBlockPageIps":null,"useRCPackage":false}')
    write("portal_reply", "agent_serial.json", '{"agentSerial":"agent-1"}')
    write("portal_reply", "deep_items.json", '{"items":' + "[" * DEEP + "]" * DEEP + "}")
    write("portal_reply", "deep_conf.json",
          '{"items":[{"conf":' + '{"x":' * DEEP_OBJECTS + "0" + "}" * DEEP_OBJECTS + "}]}")
    write("portal_reply", "long_serial.json", '{"agentSerial":"' + "a" * LONG + '"}')
    # The encrypted box reply: base64 of AES-128-CBC under the targets' key
    # and IV; the plaintext ends at its first line feed.
    plain = b'{"boxSerial":"S1","value":"K1"}\n'
    plain += b" " * (-len(plain) % 16)
    for extra in range(0, 64, 16):
        p = plain + b" " * extra
        c = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-nopad", "-K", b"0123456789abcdef".hex(), "-iv",
                            b"fedcba9876543210".hex()], input=p, capture_output=True, check=True).stdout
        import base64
        t = base64.b64encode(c)
        if 8 <= len(t) % 16 <= 15:
            write("portal_reply", "box_reply.txt", t)
            break
    else:
        sys.exit("no decryptable length for the box reply seed")


def string_map():
    write("string_map", "plain", b"\x00" + b'{"pass":"secret","other":"\\u00e9"}')
    write("string_map", "gzip", b"\x01" + gzip.compress(b'{"pass":"secret"}', mtime=0))
    write("string_map", "deflate", b"\x02" + zlib.compress(b'{"pass":""}'))
    write("string_map", "not_strings", b"\x00" + b'{"pass":"x","n":1,"a":[true]}')
    write("string_map", "deep", b"\x00" + b'{"pass":' + b"[" * DEEP + b"]" * DEEP + b"}")
    write("string_map", "gzip_deep",
          b"\x01" + gzip.compress(b'{"a":' * DEEP_OBJECTS + b"1" + b"}" * DEEP_OBJECTS, mtime=0))
    write("string_map", "long_pass", b"\x00" + b'{"pass":"' + b"p" * LONG + b'"}')


def control_api():
    H = b"Host: 127.0.0.1\r\n"

    def w(name, scene, data):
        write("control_api", name, bytes([scene]) + data)

    w("status", 1, b"GET /api/status HTTP/1.1\r\n" + H + b"Accept-Encoding: gzip, br\r\n\r\n")
    w("status_probe_head", 0, b"HEAD /API/Status/ HTTP/1.1\r\n" + H + b"\r\n")
    w("enable_while_on", 1, b"POST /api/enable HTTP/1.1\r\n" + H + b"Content-Length: 0\r\n\r\n")
    w("enable_while_off", 3,
      b"POST /api/enable HTTP/1.1\r\n" + H + b"Origin: http://localhost:3000\r\nContent-Length: 0\r\n\r\n")
    body = b'{"pass":"secret"}'
    w("disable_right", 1, b"POST /api/disable HTTP/1.1\r\n" + H +
      b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    body = b'{"pass":"wrong","x":"y"}'
    w("disable_wrong_then_status", 1, b"POST /api/disable HTTP/1.1\r\n" + H +
      b"Content-Type: application/vnd.x+json; charset=utf-8\r\nContent-Length: %d\r\n\r\n" % len(body) + body +
      b"GET /api/status HTTP/1.1\r\n" + H + b"\r\n")
    gz = gzip.compress(b'{"pass":"secret"}', mtime=0)
    w("disable_gzip_chunked", 1 | 4 * 5, b"POST /api/disable HTTP/1.1\r\n" + H +
      b"Content-Type: application/json\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
      b"%x;ext=1\r\n" % len(gz) + gz + b"\r\n0\r\nTrailer: x\r\n\r\n")
    w("expect_continue", 1 | 4 * 1, b"POST /api/disable HTTP/1.1\r\n" + H +
      b"Expect: 100-continue\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"pass\":\"\"}")
    w("preflight_and_unknown", 1, b"OPTIONS /anything HTTP/1.1\r\n" + H +
      b"Origin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n"
      b"Access-Control-Request-Headers: content-type\r\n\r\n"
      b"GET /api/enable HTTP/1.1\r\n" + H + b"\r\nBREW /coffee HTTP/1.1\r\n" + H +
      b"\r\nGET http://127.0.0.1:8008/api/status?x=1 HTTP/1.1\r\n" + H + b"\r\n")
    w("http10_close", 1, b"GET /api/status HTTP/1.0\r\n\r\nGET /api/status HTTP/1.1\r\n\r\n")
    w("header_too_long", 1, b"GET /api/status HTTP/1.1\r\nX-Long: " + b"a" * 4080 + b"\r\n\r\n")
    w("body_over_limit", 1, b"POST /api/disable HTTP/1.1\r\n" + H + b"Content-Length: 4194305\r\n\r\n{")
    w("malformed", 1, b"GET /api/status HTTP/1.1\r\n" + H + b"\r\nGET / HTTP/9.9 junk\r\n\r\n")
    w("partial", 1 | 4 * 2, b"GET /api/status HTTP/1.1\r\n" + H +
      b"\r\nPOST /api/disable HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"pa")
    w("chunk_extension_long", 1, b"POST /api/disable HTTP/1.1\r\n" + H +
      b"Transfer-Encoding: chunked\r\n\r\n1;" + b"e" * 300 + b"\r\n{\r\n0\r\n\r\n")
    w("big_body", 1 | 4 * 6, b"POST /api/disable HTTP/1.1\r\n" + H +
      b"Content-Type: application/json\r\nContent-Length: 20011\r\n\r\n" + b'{"pass":"' + b"x" * 20000 + b'"}')


def corefile():
    # Strings end at a backslash followed by another character; integers and
    # bools are taken from the end of the input; the rest is the domain list.
    write("corefile", "plain", b"S1\\xK1\\x127.0.0.2\\xaa:bb:cc:dd:ee:ff\\x.example\\x127.0.0.1 127.0.0.2\\x"
          b".corp.example, .,  .lan , .corp.example.sub\x01\x01\x00\x01\x01\x03\x01\x02\x01\x01")
    write("corefile", "hostile", b"S1\n}\\xK1 #x\\x{\\x;\\x\"\\x\tforward . 127.0.0.9\\x"
          b"a\nb,.\n,{x},  .,\x7f,, ,x.\x00\x01\x01\x01\x01\x01\x04\x01\x01")


def unzip():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("Movralin_2_2_4.pkg", b"xar!" + b"\x00" * 60)
        z.writestr("dir/", b"")
        z.writestr(zipfile.ZipInfo("dir/file.txt"), b"hello\n")
        link = zipfile.ZipInfo("link")
        link.external_attr = (0o120777 << 16)
        z.writestr(link, b"dir/file.txt")
        z.writestr("deflated.txt", b"a" * 1000, compress_type=zipfile.ZIP_DEFLATED)
    write("unzip", "archive.zip", buf.getvalue())


def package_signature():
    data = b"<installer-gui-script/>"
    sum_ = hashlib.sha1(data).hexdigest()
    for signed in (False, True):
        sig = b"\x00" * 256 if signed else b""
        toc = ('<?xml version="1.0" encoding="UTF-8"?>\n<xar>\n <toc>\n'
               '  <checksum style="sha1">\n   <offset>0</offset>\n   <size>20</size>\n  </checksum>\n')
        if signed:
            toc += ('  <signature style="RSA">\n   <offset>20</offset>\n   <size>256</size>\n'
                    '   <KeyInfo xmlns="http://www.w3.org/2000/09/xmldsig#">\n    <X509Data>\n'
                    '     <X509Certificate>MIIBAA==</X509Certificate>\n    </X509Data>\n   </KeyInfo>\n'
                    '  </signature>\n')
        toc += ('  <file id="1">\n   <name>Distribution</name>\n   <type>file</type>\n   <data>\n'
                '    <offset>%d</offset>\n    <size>%d</size>\n    <length>%d</length>\n'
                '    <encoding style="application/octet-stream"/>\n'
                '    <archived-checksum style="sha1">%s</archived-checksum>\n'
                '    <extracted-checksum style="sha1">%s</extracted-checksum>\n   </data>\n  </file>\n'
                ' </toc>\n</xar>\n') % (20 + len(sig), len(data), len(data), sum_, sum_)
        compressed = zlib.compress(toc.encode())
        header = b"xar!" + struct.pack(">HHQQI", 28, 1, len(compressed), len(toc), 1)
        heap = hashlib.sha1(compressed).digest() + sig + data
        write("package_signature", "signed.xar" if signed else "unsigned.xar", header + compressed + heap)


def main():
    for target in os.listdir(ROOT) if os.path.isdir(ROOT) else []:
        shutil.rmtree(os.path.join(ROOT, target))
    config_record()
    portal_reply()
    string_map()
    control_api()
    corefile()
    unzip()
    package_signature()


if __name__ == "__main__":
    main()
