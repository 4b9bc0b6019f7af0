"""The one rule for a host to connect to, shared by the client's constructor,
``set_remote_address``, ``connect(host, port)`` and the host of a URL, and the form in which a
host goes on to the native client.

A host is

* an IP address: IPv4, or IPv6 in brackets or not (``::1``, ``[::1]``), with an optional zone id
  of letters, digits and ``- . _ ~`` (``fe80::1%eth0``, RFC 6874's unreserved characters);
* or a DNS name: labels of ASCII letters, digits, hyphens and underscores (underscores appear in
  names such as Docker's service names, which resolvers accept), each 1-63 characters long, at
  most 253 in all, with an optional trailing dot. A label may be non-ASCII when it is valid IDNA
  and already in the form IDNA would make of it, case aside: a name that IDNA would silently
  turn into another one (fullwidth letters, invisible and format characters, compatibility
  forms, ``ß``, the ideographic full stop) is refused rather than changed behind the caller's
  back.

A name with non-ASCII labels goes on to the native client in its ASCII form, each such label
as its A-label (``bücher.example`` becomes ``xn--bcher-kva.example``): that is the name the
resolver looks up, the Host header carries and TLS sends as SNI and verifies the certificate
against (certificates name hosts by their A-labels), whatever the resolver's own IDNA support.
The client's ``repr``, its log records and its warnings show the name as given. An IP address
and an ASCII name go on as given. The empty host is let through, as before: the native client
takes it and ``connect()`` fails to resolve it.
"""

from __future__ import annotations

import enum
import ipaddress
import re
import unicodedata
from encodings.idna import ToASCII, nameprep


class Refusal(enum.Enum):
    """Why a host is refused."""

    CONTROL = enum.auto()     # a control character
    RESERVED = enum.auto()    # a space, or one of / ? # @
    CHARACTERS = enum.auto()  # another character no host name has
    BRACKETS = enum.auto()    # brackets around anything but an IPv6 address, or unbalanced
    ZONE = enum.auto()        # an IPv6 zone id with characters a zone id has not
    LENGTH = enum.auto()      # an empty or too long label, or too long a name
    IDNA = enum.auto()        # a non-ASCII label that is not valid and normalised IDNA


# What the client's constructor, set_remote_address and connect(host, port) raise (QuorixError);
# the first two are the native client's own texts, which it raises for the same characters.
HOST_TEXTS = {
    Refusal.CONTROL: "Invalid host: control characters (including CR/LF) are not allowed",
    Refusal.RESERVED: "Invalid host: spaces and the characters / ? # @ are not allowed",
    Refusal.CHARACTERS: ("Invalid host: a host name has only letters, digits, hyphens, "
                         "underscores and dots, unless it is an IP address"),
    Refusal.BRACKETS: "Invalid host: only an IPv6 address goes in brackets",
    Refusal.ZONE: ("Invalid host: an IPv6 zone id has only letters, digits and the characters "
                   "- . _ ~"),
    Refusal.LENGTH: ("Invalid host: each label of a host name is 1-63 characters long, and the "
                     "name at most 253"),
    Refusal.IDNA: ("Invalid host: a non-ASCII host name must be valid IDNA and already "
                   "normalised (no fullwidth, invisible or other characters IDNA would change)"),
}

# C0 controls, DEL and C1 controls.
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")
_RESERVED = re.compile("[ /?#@]")
_ASCII_LABEL = re.compile(r"[A-Za-z0-9_-]+")
_ZONE_ID = re.compile(r"[A-Za-z0-9._~-]+")
# The dots other than "." that IDNA takes for label separators.
_OTHER_DOTS = re.compile("[\u3002\uff0e\uff61]")
_MAX_LABEL = 63
_MAX_NAME = 253


def examined(host: str) -> str | Refusal:
    """The form of ``host`` that goes on to the native client (see the module), or why it is
    refused. Never raises."""
    if not host:
        return host
    if _CONTROL.search(host):
        return Refusal.CONTROL
    if _RESERVED.search(host):
        return Refusal.RESERVED
    bracketed = len(host) >= 2 and host[0] == "[" and host[-1] == "]"
    inner = host[1:-1] if bracketed else host
    if "[" in inner or "]" in inner:
        return Refusal.BRACKETS
    address, percent, zone = inner.partition("%")
    if ":" in address:
        try:
            ipaddress.IPv6Address(address)
        except ValueError:
            return Refusal.BRACKETS if bracketed else Refusal.CHARACTERS
        if percent and not _ZONE_ID.fullmatch(zone):
            return Refusal.ZONE
        return host
    if bracketed:
        return Refusal.BRACKETS
    if percent:
        return Refusal.CHARACTERS
    try:
        ipaddress.IPv4Address(host)
    except ValueError:
        return _name(host)
    return host


def _name(host: str) -> str | Refusal:
    """A DNS name in its ASCII form, or why it is not one."""
    trailing_dot = host.endswith(".")
    labels = []
    for label in (host[:-1] if trailing_dot else host).split("."):
        if label.isascii():
            if not label:
                return Refusal.LENGTH
            if not _ASCII_LABEL.fullmatch(label):
                return Refusal.CHARACTERS
        else:
            converted = _a_label(label)
            if isinstance(converted, Refusal):
                return converted
            label = converted
        if len(label) > _MAX_LABEL:
            return Refusal.LENGTH
        labels.append(label)
    name = ".".join(labels)
    if len(name) > _MAX_NAME:
        return Refusal.LENGTH
    return name + "." if trailing_dot else name


def _a_label(label: str) -> str | Refusal:
    """The A-label of a non-ASCII label, when the label is valid IDNA and IDNA would change
    nothing in it but its case; otherwise why not."""
    if _OTHER_DOTS.search(label) or any(unicodedata.category(c) == "Cf" for c in label):
        return Refusal.IDNA
    # NFKC catches what case folding would hide (the Kelvin sign folds to "k"); nameprep what
    # NFKC keeps (characters mapped to nothing, folds such as "ß" to "ss").
    if unicodedata.normalize("NFKC", label) != label:
        return Refusal.IDNA
    try:
        if nameprep(label) != label.lower():
            return Refusal.IDNA
        converted = ToASCII(label).decode("ascii")
    except ValueError:  # UnicodeError: a prohibited character, a bidi violation, a long label
        return Refusal.IDNA
    if not _ASCII_LABEL.fullmatch(converted):  # ASCII punctuation beside the non-ASCII
        return Refusal.CHARACTERS
    return converted
