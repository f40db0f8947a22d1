"""The two association value classes: construction, attributes, repr,
equality and hash."""

import struct

import pytest

import kestrelbay as kb
from kestrelbay import ParentChildAssociation, SupplementalAttributeAssociation

CLASSES = {
    SupplementalAttributeAssociation: ("component_id", "component_type", "attribute_id", "attribute_type"),
    ParentChildAssociation: ("parent_id", "parent_type", "child_id", "child_type"),
}
BOTH = pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)


def siphash13(message):
    """SipHash-1-3 with a zero key, written out independently of the module."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v = [0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573]

    def sipround():
        v[0] = (v[0] + v[1]) & mask; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & mask; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & mask; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & mask; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)

    tail = len(message) % 8
    padded = message[: len(message) - tail]
    for i in range(0, len(padded), 8):
        m = int.from_bytes(padded[i:i + 8], "little")
        v[3] ^= m; sipround(); v[0] ^= m
    m = int.from_bytes(message[len(message) - tail:], "little") | ((len(message) & 0xFF) << 56)
    v[3] ^= m; sipround(); v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(3):
        sipround()
    h = v[0] ^ v[1] ^ v[2] ^ v[3]
    h = h - (1 << 64) if h >= 1 << 63 else h
    return -2 if h == -1 else h


def expected_hash(first_id, first_type, second_id, second_type):
    message = (struct.pack("<q", first_id) + first_type.encode() + b"\xff"
               + struct.pack("<q", second_id) + second_type.encode() + b"\xff")
    return siphash13(message)


def test_siphash_reference_vector():
    # The published SipHash-1-3 value of the empty message under the zero key.
    assert siphash13(b"") & ((1 << 64) - 1) == 0xD1FBA762150C532C


@BOTH
def test_construction_and_attributes(cls):
    names = CLASSES[cls]
    value = cls(7, "Generator", -3, "Outage")
    assert [getattr(value, n) for n in names] == [7, "Generator", -3, "Outage"]
    assert value.id is None
    by_keyword = cls(**dict(zip(names, (7, "Generator", -3, "Outage"))))
    assert by_keyword == value
    assert cls(True, "", 0, "").__getattribute__(names[0]) == 1


@BOTH
@pytest.mark.parametrize(
    "args, param, error",
    [
        ((2**63, "a", 1, "b"), 0, OverflowError),
        ((1, "a", -(2**63) - 1, "b"), 2, OverflowError),
        (("1", "a", 1, "b"), 0, TypeError),
        ((1.5, "a", 1, "b"), 0, TypeError),
        ((1, None, 1, "b"), 1, TypeError),
        ((1, "a", 1, b"b"), 3, TypeError),
    ],
)
def test_constructor_refusals_name_the_parameter(cls, args, param, error):
    with pytest.raises(error) as raised:
        cls(*args)
    assert raised.value.__notes__ == [f"while processing '{CLASSES[cls][param]}'"]


@BOTH
def test_values_are_immutable_and_final(cls):
    value = cls(1, "a", 2, "b")
    for name in CLASSES[cls] + ("id", "other"):
        with pytest.raises(AttributeError):
            setattr(value, name, 5)
    assert not hasattr(value, "__dict__")
    with pytest.raises(TypeError):
        type("Mine", (cls,), {})


@pytest.mark.parametrize(
    "value, text",
    [
        (SupplementalAttributeAssociation(1, "Generator", 2, "Outage"),
         'SupplementalAttributeAssociation(component_id=1, component_type="Generator", attribute_id=2, '
         'attribute_type="Outage")'),
        (ParentChildAssociation(-1, 'say "hi"', 0, "back\\slash\nline\t\r\0"),
         'ParentChildAssociation(parent_id=-1, parent_type="say \\"hi\\"", child_id=0, '
         'child_type="back\\\\slash\\nline\\t\\r\\0")'),
        (ParentChildAssociation(1, "Zürich", 2, "e\u0301\x7f\u200b"),
         'ParentChildAssociation(parent_id=1, parent_type="Zürich", child_id=2, '
         'child_type="e\\u{301}\\u{7f}\\u{200b}")'),
    ],
    ids=["plain", "escapes", "non-ascii"],
)
def test_repr(value, text):
    assert repr(value) == text
    assert str(value) == text


@BOTH
def test_equality_uses_the_four_endpoint_fields(cls):
    base = cls(1, "A", 2, "B")
    assert base == cls(1, "A", 2, "B")
    assert not base != cls(1, "A", 2, "B")
    for other in (cls(1, "a", 2, "B"), cls(2, "A", 1, "B"), cls(1, "A", 2, "C"), cls(2, "B", 1, "A")):
        assert base != other
        assert not base == other
    other_class = next(c for c in CLASSES if c is not cls)
    assert base != other_class(1, "A", 2, "B")
    assert (base == 1, base == None, base != 1) == (False, False, True)  # noqa: E711
    with pytest.raises(TypeError):
        sorted([base, cls(0, "A", 2, "B")])
    with pytest.raises(TypeError):
        base < base  # noqa: B015


@BOTH
@pytest.mark.parametrize(
    "fields",
    [(1, "Generator", 2, "Outage"), (-1, "", 0, ""), (2**63 - 1, "Zürich", -(2**63), "x" * 20)],
)
def test_hash_is_siphash_of_the_endpoint_fields(cls, fields):
    assert hash(cls(*fields)) == expected_hash(*fields)


def test_both_classes_hash_alike_and_a_stored_value_hashes_as_its_writer():
    assert hash(SupplementalAttributeAssociation(1, "A", 2, "B")) == hash(ParentChildAssociation(1, "A", 2, "B"))
    store = kb.Store.create(in_memory=True)
    written = SupplementalAttributeAssociation(1, "A", 2, "B")
    new_id = store.add_supplemental_attribute_association(written)
    [listed] = store.list_supplemental_attribute_associations()
    assert (written.id, listed.id) == (None, new_id)
    assert listed == written and hash(listed) == hash(written)
    assert len({listed, written}) == 1
