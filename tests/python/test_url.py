"""Connection URLs: quorixproto.connect(url), quorixproto.aio.connect(url), ClientPool(url) and
$QUORIXDB_URL, over real sockets with the local server. A good URL is judged by the request the
server receives; a refused one by its exact message, which never shows a secret (nor does a
traceback printed with its frames' locals)."""

import asyncio
import os
import ssl
import traceback

import numpy as np
import pytest

import quorixproto
from quorixproto import ClientPool, QuorixError, QuorixTimeoutError, ResultTooLargeError, aio
from quorixproto.testing import LocalProtocolServer, Reply
from quorixproto.testing.encoder import INT64, Column

SECRET = "tok-7Qz9-secret"
DEFAULTS = b"graph=default&commit=head&change=head"
FRAME = [Column("n", INT64, np.arange(1000, dtype=np.int64))]


# Neither a token nor a URL from the environment of the test run.
pytestmark = pytest.mark.usefixtures("clean_environment")


def base(server) -> str:
    return f"http://{server.host}:{server.port}"


def request_line_of(server, client) -> bytes:
    """Runs one query on `client` and returns the request line the server received."""
    server.add_result(FRAME)
    client.query("q")
    return server.wait_for_requests(1)[-1].request_line


def library_frames_with_locals(error: BaseException) -> str:
    """The frames of the package's own code in the traceback of `error`, with the repr of each
    of their local variables, as an error reporter shows them (the test's frames hold the URL
    themselves)."""
    frames = [(frame, line) for frame, line in traceback.walk_tb(error.__traceback__)
              if f"{os.sep}quorixproto{os.sep}" in frame.f_code.co_filename]
    assert frames, "the error was raised by the package"
    summary = traceback.StackSummary.extract(iter(frames), capture_locals=True)
    return "".join(summary.format())


# -- good URLs ------------------------------------------------------------------------------------

@pytest.mark.parametrize("tail,query_string", [
    ("", DEFAULTS),
    ("/", DEFAULTS),
    ("/?", DEFAULTS),
    ("/?graph=social", b"graph=social&commit=head&change=head"),
    ("?graph=so%20cial", b"graph=so%20cial&commit=head&change=head"),
    ("/?graph=a+b&commit=1F&change=42", b"graph=a%20b&commit=1f&change=2a"),
    ("/?change=0&commit=head", b"graph=default&commit=head&change=0"),
    ("/?timeout=30&deadline=60.5&max_result_bytes=100000000", DEFAULTS),
])
def test_a_url_sets_what_the_request_carries(quorix_server, tail, query_string):
    client = quorixproto.connect(base(quorix_server) + tail)
    try:
        line = request_line_of(quorix_server, client)
    finally:
        client.disconnect()
    assert line == b"POST /query?" + query_string + b" HTTP/1.1"


def test_the_scheme_and_host_are_case_insensitive(quorix_server):
    url = f"HTTP://{quorix_server.host}:{quorix_server.port}/?graph=G"
    with quorixproto.connect(url) as client:
        assert request_line_of(quorix_server, client).startswith(b"POST /query?graph=G&")


def test_the_limits_of_a_url_apply(quorix_server):
    with quorixproto.connect(base(quorix_server) + "/?max_result_bytes=1000") as client:
        quorix_server.add_result(FRAME)
        with pytest.raises(ResultTooLargeError, match="limit of 1000 bytes"):
            client.query("q")
    for parameter, message in [("timeout", r"^Timed out after 0\.2 s waiting"),
                               ("deadline", r"^Query exceeded its deadline of 0\.2 s$")]:
        with quorixproto.connect(f"{base(quorix_server)}/?{parameter}=0.2") as client:
            quorix_server.add_reply(Reply(stall=True))
            with pytest.raises(QuorixTimeoutError, match=message):
                client.query("q")


@pytest.mark.parametrize("url,shown", [
    ("http://db.example.org/", "db.example.org:80 graph='default'"),
    ("http://db.example.org:9000?graph=g", "db.example.org:9000 graph='g'"),
    ("http://[::1]:9000/", "[::1]:9000 graph='default'"),
    ("http://[2001:db8::7]/", "[2001:db8::7]:80 graph='default'"),
    ("https://db.example.org/?graph=g", "db.example.org:443 graph='g'"),
    ("HTTPS://db.example.org:9443/", "db.example.org:9443 graph='default'"),
    ("http://local%68ost:9000/", "localhost:9000 graph='default'"),
    ("http://b%C3%BCcher.example/", "b\u00fccher.example:80 graph='default'"),
    ("http://[::1%251]:9000/", "[::1%1]:9000 graph='default'"),
    ("http://[::1%1]:9000/", "[::1%1]:9000 graph='default'"),
    ("http://[FE80::1%25Eth0.7]/", "[fe80::1%Eth0.7]:80 graph='default'"),
])
def test_where_a_url_points(url, shown):
    """Read from the repr of a pool, which connects nothing."""
    assert repr(ClientPool(url)) == f"<ClientPool {shown} size=0 in_use=0>"


def test_a_percent_encoded_host_is_decoded_before_it_is_looked_up(quorix_server):
    with quorixproto.connect(f"http://local%68ost:{quorix_server.port}/?graph=g") as client:
        assert request_line_of(quorix_server, client).startswith(b"POST /query?graph=g&")
        assert repr(client).startswith(f"<QuorixProtoClient localhost:{quorix_server.port} ")


def test_an_ipv6_url_reaches_the_server():
    try:
        server = LocalProtocolServer("::1")
    except OSError:
        pytest.skip("no IPv6 loopback")
    with server:
        with quorixproto.connect(f"http://[::1]:{server.port}/?graph=six") as client:
            line = request_line_of(server, client)
            host = [value for name, value in server.requests[0].headers if name == b"Host"]
    assert line.startswith(b"POST /query?graph=six&")
    assert host == [f"[::1]:{server.port}".encode()]


# -- keyword options and the environment ----------------------------------------------------------

def test_keyword_options_override_the_url(quorix_server):
    url = base(quorix_server) + "/?graph=from-url&change=5&commit=ab"
    with quorixproto.connect(url, graph="from-keyword", commit="cd") as client:
        line = request_line_of(quorix_server, client)
    assert line == b"POST /query?graph=from-keyword&commit=cd&change=5 HTTP/1.1"


def test_the_token_keyword_goes_with_a_url(quorix_server):
    with quorixproto.connect(base(quorix_server), token=SECRET) as client:
        request_line_of(quorix_server, client)
    assert (b"Authorization", f"Bearer {SECRET}".encode()) in quorix_server.requests[0].headers


def test_max_result_bytes_is_a_keyword_option_too(quorix_server):
    with quorixproto.connect(quorix_server.host, quorix_server.port,
                             max_result_bytes=1000) as client:
        quorix_server.add_result(FRAME)
        with pytest.raises(ResultTooLargeError):
            client.query("q")


def test_without_a_host_the_url_comes_from_the_environment(quorix_server, monkeypatch):
    monkeypatch.setenv("QUORIXDB_URL", base(quorix_server) + "/?graph=env")
    with quorixproto.connect(commit="1") as client:
        line = request_line_of(quorix_server, client)
    assert line == b"POST /query?graph=env&commit=1&change=head HTTP/1.1"

    async def scenario():
        async with aio.connect() as client:
            quorix_server.add_result(FRAME)
            await client.query("q")

    asyncio.run(scenario())
    assert quorix_server.wait_for_requests(2)[1].request_line.startswith(b"POST /query?graph=env&")


@pytest.mark.parametrize("environment,error,message", [
    (None, TypeError, "connect() needs a URL, a host and a port, or $QUORIXDB_URL"),
    ("", TypeError, "connect() needs a URL, a host and a port, or $QUORIXDB_URL"),
    ("db.example.org:9000", ValueError,
     "$QUORIXDB_URL is not a URL (http://host:port/?graph=...)"),
])
def test_no_host_and_no_usable_environment_url(monkeypatch, environment, error, message):
    if environment is not None:
        monkeypatch.setenv("QUORIXDB_URL", environment)
    with pytest.raises(error) as raised:
        quorixproto.connect()
    assert str(raised.value) == message


@pytest.mark.parametrize("args,message", [
    (("http://h:1/", 9000), "connect() takes a port only with a host name, not with a URL"),
    (("db.example.org",),
     "connect() needs a port with a host name, or a URL (http://host:port/?graph=...)"),
    ((None, 9000), "connect() takes a port only with a host name"),
])
def test_a_port_goes_with_a_host_name_only(args, message):
    with pytest.raises(TypeError) as raised:
        quorixproto.connect(*args)
    assert str(raised.value) == message


# -- refused URLs ---------------------------------------------------------------------------------

CREDENTIALS = ("Invalid URL: credentials do not belong in a URL; put the token in "
               "QUORIXDB_AUTH_TOKEN or pass token=")
MALFORMED_NETLOC = ("Invalid URL: the host or the port is malformed (the port must be a number "
                    "within 1-65535, an IPv6 address goes in brackets)")
NOT_A_NUMBER = "Invalid URL: parameter {!r} is not a number of seconds"
NOT_AN_INTEGER = "Invalid URL: parameter {!r} is not a decimal integer"
NEEDS_HTTPS = "Invalid URL: parameter {!r} needs an https URL"
NOT_A_FLAG = "Invalid URL: parameter {!r} is not true, false, 1 or 0"

HOST_CHARACTERS = "Invalid URL: the host holds characters no host name has"
HOST_PERCENT = ("Invalid URL: the host's percent-encoding is malformed (an IPv6 zone id's % is "
                "written %25)")
HOST_ZONE = "Invalid URL: an IPv6 zone id has only letters, digits and the characters - . _ ~"
HOST_LENGTH = ("Invalid URL: each label of the host is 1-63 characters long, and the host at "
               "most 253")
HOST_IDNA = ("Invalid URL: the host is not valid IDNA, or not normalised (no fullwidth, "
             "invisible or other characters IDNA would change)")
SMUGGLED = ("Invalid URL: the value of parameter {!r} holds ';', '&', 'token=' or 'password=' "
            "(pass such a value as a keyword option)")
TOO_LONG = "Invalid URL: parameter {!r} is too long (at most 32 characters)"
UNKNOWN_NOT_SHOWN = ("Invalid URL: unknown parameter (name not shown); the parameters are graph, "
                     "commit, change, timeout, deadline, connect_timeout, max_result_bytes, "
                     "retries, retry_backoff")

REFUSED = [
    ("ftp://h:1/", "Invalid URL: unknown scheme 'ftp'; use http://"),
    (f"https://u:{SECRET}@h:1/", CREDENTIALS),
    (f"https://h:1/?tls_ca_file=/ca.pem&token={SECRET}", CREDENTIALS),
    (f"http://user:{SECRET}@h:1/", CREDENTIALS),
    (f"http://{SECRET}@h:1/", CREDENTIALS),
    (f"http://u:{SECRET}@[::1/", CREDENTIALS),
    (f"http://h:1/?token={SECRET}", CREDENTIALS),
    (f"http://h:1/?graph=g&Password={SECRET}", CREDENTIALS),
    (f"http://h:1/?user={SECRET}", CREDENTIALS),
    ("http://h:1/?graph=a&graph=b", "Invalid URL: parameter 'graph' is given more than once"),
    ("http://h:1/?colour=red", "Invalid URL: unknown parameter 'colour'; the parameters are "
                               "graph, commit, change, timeout, deadline, connect_timeout, "
                               "max_result_bytes, retries, retry_backoff"),
    (f"http://h:1/?{SECRET}=1", "Invalid URL: unknown parameter (name not shown); the "
                                "parameters are graph, commit, change, timeout, deadline, "
                                "connect_timeout, max_result_bytes, retries, retry_backoff"),
    ("https://h:1/?colour=red", "Invalid URL: unknown parameter 'colour'; the parameters are "
                                "graph, commit, change, timeout, deadline, connect_timeout, "
                                "max_result_bytes, retries, retry_backoff, tls_ca_file, "
                                "tls_ca_dir, tls_client_cert, "
                                "tls_client_key, tls_server_name, tls_verify"),
    ("http://h:1/?tls_ca_file=/ca.pem", NEEDS_HTTPS.format("tls_ca_file")),
    ("http://h:1/?graph=g&tls_verify=false", NEEDS_HTTPS.format("tls_verify")),
    ("http://h:1/?tls_server_name=db", NEEDS_HTTPS.format("tls_server_name")),
    ("https://h:1/?tls_verify=no", NOT_A_FLAG.format("tls_verify")),
    ("https://h:1/?tls_verify=", NOT_A_FLAG.format("tls_verify")),
    (f"https://h:1/?tls_verify={SECRET}", NOT_A_FLAG.format("tls_verify")),
    ("https://h:1/?tls_ca_dir=/a&tls_ca_dir=/b",
     "Invalid URL: parameter 'tls_ca_dir' is given more than once"),
    ("https://h:1/?tls_client_cert=/c.pem",
     "Invalid TLS options: tls_client_cert needs tls_client_key as well"),
    (f"http://h:1/?{SECRET}", "Invalid URL: the query is not a list of name=value pairs"),
    (f"http://h:1/?graph=g&&x={SECRET}", "Invalid URL: the query is not a list of name=value pairs"),
    ("http://h:1/?graph=%ff", "Invalid URL: the query is not a list of name=value pairs"),
    (f"http://h:1/?timeout={SECRET}", NOT_A_NUMBER.format("timeout")),
    ("http://h:1/?timeout=nan", NOT_A_NUMBER.format("timeout")),
    ("http://h:1/?deadline=1e3", NOT_A_NUMBER.format("deadline")),
    ("http://h:1/?deadline=", NOT_A_NUMBER.format("deadline")),
    ("http://h:1/?change=-1", NOT_AN_INTEGER.format("change")),
    ("http://h:1/?change=0x10", NOT_AN_INTEGER.format("change")),
    ("http://h:1/?change=%2B5", NOT_AN_INTEGER.format("change")),
    ("http://h:1/?max_result_bytes=1.5", NOT_AN_INTEGER.format("max_result_bytes")),
    (f"http://h:1/{SECRET}", "Invalid URL: a path other than \"/\" is not allowed"),
    ("http://h:1//", "Invalid URL: a path other than \"/\" is not allowed"),
    (f"http://h:1/#{SECRET}", "Invalid URL: a fragment (#...) is not allowed"),
    ("http://h:1/#", "Invalid URL: a fragment (#...) is not allowed"),
    ("http://h:65536/", MALFORMED_NETLOC),
    (f"http://h:{SECRET}/", MALFORMED_NETLOC),
    ("http://[::1/", MALFORMED_NETLOC),
    ("http://h:0/", "Invalid URL: the port must be a number within 1-65535"),
    ("http://:9000/", "Invalid URL: no host"),
    ("http:///", "Invalid URL: no host"),
    # brackets around anything but a whole IPv6 address
    ("http://[::1]]:9000/", MALFORMED_NETLOC),
    ("http://[::1]x:9000/", MALFORMED_NETLOC),
    ("http://x[::1]:9000/", MALFORMED_NETLOC),
    ("http://[v1.x]:9000/", MALFORMED_NETLOC),
    ("http://%5Bh%5D:9000/", HOST_CHARACTERS),
    ("http://%3A%3A1:9000/", HOST_CHARACTERS),
    # a host that decodes to what no host holds
    (f"http://user%3A{SECRET}%40h:1/", HOST_CHARACTERS),
    (f"http://{SECRET}%2Fh:1/", HOST_CHARACTERS),
    ("http://h%5Cx:1/", HOST_CHARACTERS),
    ("http://h%20x:1/", HOST_CHARACTERS),
    ("http://h%0Ax:1/", HOST_CHARACTERS),
    ("http://h%C2%85x:1/", HOST_CHARACTERS),
    ("http://h!x:1/", HOST_CHARACTERS),
    (f"http://{SECRET}%zz:1/", HOST_PERCENT),
    ("http://h%:1/", HOST_PERCENT),
    ("http://h%ff:1/", HOST_PERCENT),
    ("http://[fe80::1%25]:1/", HOST_ZONE),
    ("http://[fe80::1%25eth!]:1/", HOST_ZONE),
    ("http://a..b:1/", HOST_LENGTH),
    ("http://.:1/", HOST_LENGTH),
    (f"http://{'a' * 64}.example:1/", HOST_LENGTH),
    (f"http://{'a.' * 127}ab:1/", HOST_LENGTH),
    ("http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54:1/", HOST_IDNA),
    ("http://local%EF%BD%88ost:1/", HOST_IDNA),
    ("http://local%E2%80%8Bhost:1/", HOST_IDNA),
    ("http://\u212aeys.example:1/", HOST_IDNA),
    ("http://stra\u00dfe.example:1/", HOST_IDNA),
    # a value that carries another parameter, or a secret's name
    (f"http://h:1/?graph=g;token={SECRET}", SMUGGLED.format("graph")),
    (f"http://h:1/?graph=g%3Btoken%3D{SECRET}", SMUGGLED.format("graph")),
    (f"http://h:1/?graph=g%26token%3D{SECRET}", SMUGGLED.format("graph")),
    ("http://h:1/?graph=a%26b", SMUGGLED.format("graph")),
    (f"http://h:1/?commit=head;{SECRET}", SMUGGLED.format("commit")),
    (f"http://h:1/?graph=x+Auth_Token%3D{SECRET}", SMUGGLED.format("graph")),
    (f"http://h:1/?graph=PassWord={SECRET}", SMUGGLED.format("graph")),
    (f"https://h:1/?tls_server_name=db&tls_ca_file=/ca;token={SECRET}",
     SMUGGLED.format("tls_ca_file")),
    # numbers too long to convert, an unknown name too long to be a name
    (f"http://h:1/?change={'9' * 5000}", TOO_LONG.format("change")),
    (f"http://h:1/?max_result_bytes={'1' * 33}", TOO_LONG.format("max_result_bytes")),
    (f"http://h:1/?timeout={'1' * 5000}", TOO_LONG.format("timeout")),
    (f"http://h:1/?deadline=0.{'1' * 31}", TOO_LONG.format("deadline")),
    (f"http://h:1/?{'a' * 33}=1", UNKNOWN_NOT_SHOWN),
]


def refuse_with_connect(url):
    quorixproto.connect(url)


def refuse_with_aio_connect(url):
    asyncio.run(aio.connect(url))


def refuse_with_pool(url):
    ClientPool(url)


def refuse_with_aio_pool(url):
    aio.ClientPool(url)


def refuse_from_the_environment(url):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("QUORIXDB_URL", url)
        quorixproto.connect()


@pytest.mark.parametrize("url,message", REFUSED)
@pytest.mark.parametrize("refuse", [refuse_with_connect, refuse_with_aio_connect,
                                    refuse_with_pool, refuse_with_aio_pool,
                                    refuse_from_the_environment])
def test_a_refused_url_says_why_and_shows_no_secret(url, message, refuse):
    with pytest.raises(ValueError) as raised:
        refuse(url)
    assert str(raised.value) == message
    assert raised.value.__context__ is None and raised.value.__cause__ is None
    assert SECRET not in library_frames_with_locals(raised.value)


@pytest.mark.parametrize("parameter, longest", [
    ("change", "0" * 31 + "7"),
    ("max_result_bytes", "0" * 31 + "7"),
    ("timeout", "0" * 29 + "7.5"),
    ("deadline", "." + "5" * 31),
])
def test_a_numeric_parameter_is_converted_up_to_32_characters(parameter, longest):
    """Read from a pool, which checks its URL's values on a client and connects nothing."""
    assert len(longest) == 32
    ClientPool(f"http://h:1/?{parameter}={longest}")
    with pytest.raises(ValueError) as raised:
        ClientPool(f"http://h:1/?{parameter}=0{longest}")
    assert str(raised.value) == TOO_LONG.format(parameter)


def test_an_unknown_parameter_is_named_up_to_32_characters():
    for name, shown in [("a" * 32, repr("a" * 32)), ("a" * 33, "(name not shown)"),
                        ("x1_" * 11, "(name not shown)")]:
        with pytest.raises(ValueError) as raised:
            ClientPool(f"http://h:1/?{name}=1")
        assert str(raised.value).startswith(f"Invalid URL: unknown parameter {shown}; ")


# Text that is not a URL (no "://"), which may still hold a password, given where a URL or a
# host goes: refused, while the traceback's frames, printed with their locals, show none of it.
NOT_URLS = [f"user:{SECRET}@h:9000", f"{SECRET}@h", f"h:9000/?token={SECRET}",
            f"h/?graph=g&password={SECRET}"]


def frames_showing(error: BaseException, secret: str) -> list[str]:
    """The local variables of the traceback's frames (but this module's, which hold the text
    themselves) whose repr shows `secret`."""
    frames = [frame for frame, _ in traceback.walk_tb(error.__traceback__)
              if frame.f_code.co_filename != __file__]
    assert any(f"{os.sep}quorixproto{os.sep}" in frame.f_code.co_filename for frame in frames)
    return [f"{frame.f_code.co_name}: {name}" for frame in frames
            for name, value in frame.f_locals.items() if secret in safe_repr(value)]


def safe_repr(value: object) -> str:
    """As error reporters show a local: a repr that fails (that of a pool whose constructor
    raised, say) shows nothing of the value."""
    try:
        return repr(value)
    except Exception:
        return "<repr failed>"


def from_the_environment(make):
    def refuse(text):
        with pytest.MonkeyPatch.context() as patch:
            patch.setenv("QUORIXDB_URL", text)
            make()
    return refuse


@pytest.mark.parametrize("text", NOT_URLS)
@pytest.mark.parametrize("refuse", [
    quorixproto.connect,
    lambda text: quorixproto.connect(text, 9000),
    aio.connect,
    lambda text: aio.connect(text, 9000),
    ClientPool,
    aio.ClientPool,
    from_the_environment(quorixproto.connect),
    from_the_environment(aio.connect),
    from_the_environment(ClientPool),
    from_the_environment(aio.ClientPool),
], ids=["connect", "connect with a port", "aio.connect", "aio.connect with a port", "ClientPool",
        "aio.ClientPool", "$QUORIXDB_URL, connect", "$QUORIXDB_URL, aio.connect",
        "$QUORIXDB_URL, ClientPool", "$QUORIXDB_URL, aio.ClientPool"])
def test_text_that_is_not_a_url_is_refused_and_no_frame_shows_it(text, refuse):
    with pytest.raises((TypeError, ValueError, QuorixError)) as raised:
        refuse(text)
    assert SECRET not in str(raised.value)
    assert raised.value.__context__ is None and raised.value.__cause__ is None
    assert frames_showing(raised.value, SECRET) == []


@pytest.mark.parametrize("parameter,option,value", [
    ("graph=a%0Ab", "graph", "a\nb"),
    ("commit=xyz", "commit", "xyz"),
    ("timeout=0", "timeout", 0.0),
    ("deadline=0", "deadline", 0.0),
    ("change=18446744073709551616", "change", 2**64),
    ("max_result_bytes=0", "max_result_bytes", 0),
])
def test_a_url_value_its_setter_refuses_raises_as_the_keyword_option_does(
        quorix_server, parameter, option, value):
    with pytest.raises(Exception) as expected:
        quorixproto.connect(quorix_server.host, quorix_server.port, **{option: value})
    with pytest.raises(Exception) as raised:
        quorixproto.connect(f"{base(quorix_server)}/?{parameter}")
    assert type(raised.value) is type(expected.value)
    assert str(raised.value) == str(expected.value)
    assert quorix_server.wait_for_connections(0) == []


# -- TLS options that do not go together ---------------------------------------------------------

@pytest.mark.parametrize("where,options,message", [
    (("h", 1), {"tls_ca_file": "/ca.pem"}, "tls_ca_file needs tls=True or an https URL"),
    (("h", 1), {"tls": False, "tls_verify": False}, "tls_verify needs tls=True or an https URL"),
    (("http://h:1/",), {"tls_server_name": "db"},
     "tls_server_name needs tls=True or an https URL"),
    (("https://h:1/?tls_ca_dir=/certs",), {"tls": False},
     "tls_ca_dir needs tls=True or an https URL"),
    (("h", 1), {"tls": True, "tls_client_key": "/k.pem"},
     "tls_client_key needs tls_client_cert as well"),
    (("https://h:1/?tls_client_key=/k.pem",), {"tls_client_cert": None},
     "tls_client_key needs tls_client_cert as well"),
], ids=["host and port", "tls=False", "http URL", "tls=False over https", "key alone",
        "key alone in the URL"])
@pytest.mark.parametrize("make", [
    quorixproto.connect,
    lambda *where, **options: asyncio.run(aio.connect(*where, **options)),
    lambda *where, **options: ClientPool(as_url(where), **options),
    lambda *where, **options: aio.ClientPool(as_url(where), **options),
], ids=["connect", "aio.connect", "ClientPool", "aio.ClientPool"])
def test_tls_options_without_tls_or_half_a_client_certificate_are_refused(where, options,
                                                                           message, make):
    """Before anything is connected: a TLS option on a plain connection would go unheeded, and
    the client would connect in clear text where a checked connection was asked for."""
    with pytest.raises(ValueError) as raised:
        make(*where, **options)
    assert str(raised.value) == f"Invalid TLS options: {message}"


@pytest.mark.parametrize("value, shown", [
    (ssl.create_default_context(), "SSLContext"), (1, "int"), ("true", "str"), ([], "list"),
])
@pytest.mark.parametrize("make", [
    quorixproto.connect,
    lambda *where, **options: aio.connect(*where, **options),
    lambda *where, **options: ClientPool(as_url(where), **options),
    lambda *where, **options: aio.ClientPool(as_url(where), **options),
], ids=["connect", "aio.connect", "ClientPool", "aio.ClientPool"])
def test_tls_takes_true_or_false_only(quorix_server, value, shown, make):
    """A context given for tls= would turn TLS on and its CA be silently ignored (any truthy
    value did): refused before anything is connected, saying what to pass instead."""
    with pytest.raises(TypeError) as raised:
        make(quorix_server.host, quorix_server.port, tls=value)
    assert str(raised.value) == (
        f"tls= takes True or False, not {shown}; for a CA bundle pass tls_ca_file= (or "
        "tls_ca_dir=), for a client certificate tls_client_cert= and tls_client_key=")
    assert quorix_server.wait_for_connections(0) == []


def as_url(where: tuple) -> str:
    """A pool takes a URL only: the URL of a host and a port."""
    return where[0] if len(where) == 1 else f"http://{where[0]}:{where[1]}/"
