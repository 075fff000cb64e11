"""The weights file: layout, round trip, every refusal of the reader and the failures of a save."""

import os
import random
import struct
import subprocess
import sys
import textwrap

import pytest

import _zoruvero as z

SIZES = (10, 8, 4, 2, 8, 1)
HEADER = 69


def flat(t):
    out = t.tolist()
    while out and isinstance(out[0], list):
        out = [x for row in out for x in row]
    return out


def model_values(m):
    return [flat(p) for p in m.parameters()]


def records(data):
    """(offset of the record, dtype, dims, offset of its data, byte count) of every record."""
    out = []
    at = HEADER
    count = struct.unpack_from("<Q", data, 61)[0]
    for _ in range(count):
        dtype, rank = struct.unpack_from("<iQ", data, at)
        dims = list(struct.unpack_from(f"<{rank}Q", data, at + 12))
        nbytes = struct.unpack_from("<Q", data, at + 12 + 8 * rank)[0]
        start = at + 20 + 8 * rank
        out.append((at, dtype, dims, start, nbytes))
        at = start + nbytes
    assert at == len(data)
    return out


def floats(data, start, nbytes):
    return list(struct.unpack_from(f"<{nbytes // 4}f", data, start))


def with_random_values(data, seed):
    """The file with every parameter's data replaced by other single-precision values."""
    out = bytearray(data)
    rng = random.Random(seed)
    for _, _, _, start, nbytes in records(data):
        values = [rng.uniform(-2.0, 2.0) for _ in range(nbytes // 4)]
        struct.pack_into(f"<{len(values)}f", out, start, *values)
    return bytes(out)


@pytest.fixture
def saved(tmp_path):
    """A model with biases and the bytes of its weights file."""
    m = z.LanguageModel(*SIZES)
    path = tmp_path / "model.weights"
    m.save_weights(str(path))
    return m, path.read_bytes(), tmp_path


def test_layout_of_the_example_model(saved):
    _, data, tmp_path = saved
    assert len(data) == 1713
    assert data[:12] == b"DKRW0001\x01\x00\x00\x00"
    assert struct.unpack_from("<6QBQ", data, 12) == (*SIZES, 1, 19)
    assert [r[1] for r in records(data)] == [11] * 19
    plain = z.LanguageModel(*SIZES, use_bias=False)
    plain.save_weights(str(tmp_path / "plain"))
    assert os.path.getsize(tmp_path / "plain") == 1365


def test_round_trip_bit_for_bit(saved):
    _, data, tmp_path = saved
    changed = with_random_values(data, 1)
    (tmp_path / "changed").write_bytes(changed)
    a, b = z.LanguageModel(*SIZES), z.LanguageModel(*SIZES)
    a.load_weights(str(tmp_path / "changed"))
    b.load_weights(str(tmp_path / "changed"))
    assert model_values(a) == [floats(changed, r[3], r[4]) for r in records(changed)]
    ids = z.tensor_int32([1, 5, 9])
    assert flat(a.forward(ids)) == flat(b.forward(ids))
    a.save_weights(str(tmp_path / "again"))
    assert (tmp_path / "again").read_bytes() == changed


def test_load_changes_values_only(saved):
    _, data, tmp_path = saved
    (tmp_path / "changed").write_bytes(with_random_values(data, 2))
    m = z.LanguageModel(*SIZES)
    params = m.parameters()
    params[1].requires_grad_(False)
    m.load_weights(str(tmp_path / "changed"))
    assert [p.shape for p in params] == [p.shape for p in m.parameters()]
    assert not params[1].requires_grad() and params[0].requires_grad()


def test_trailing_bytes_are_accepted(saved):
    _, data, tmp_path = saved
    changed = with_random_values(data, 3)
    (tmp_path / "long").write_bytes(changed + b"anything after the last record")
    m = z.LanguageModel(*SIZES)
    m.load_weights(str(tmp_path / "long"))
    assert model_values(m) == [floats(changed, r[3], r[4]) for r in records(changed)]


def patched(data, offset, fmt, *values):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, *values)
    return bytes(out)


def refusals(data):
    """(name, file bytes, message) for every refusal that leaves the model unchanged."""
    first = records(data)[0]
    at, _, dims, start, _ = first
    rank_at = at + 4
    return [
        ("five bytes", data[:5], "ZORUVERO: magic weights tidak valid."),
        ("other magic", b"DKRW0002" + data[8:], "ZORUVERO: magic weights tidak valid."),
        ("magic only", data[:8], "ZORUVERO: file weights rusak atau tidak lengkap."),
        ("twelve bytes", data[:12], "ZORUVERO: file weights rusak atau tidak lengkap."),
        ("version 2", patched(data, 8, "<I", 2), "ZORUVERO: versi format weights tidak didukung."),
        # Every header field is read before any is compared.
        ("short header", patched(data, 12, "<Q", 99)[:40],
         "ZORUVERO: file weights rusak atau tidak lengkap."),
        ("vocab size", patched(data, 12, "<Q", 11),
         "ZORUVERO: arsitektur model berbeda dengan file weights."),
        ("layers", patched(data, 52, "<Q", 2),
         "ZORUVERO: arsitektur model berbeda dengan file weights."),
        ("bias byte 2", patched(data, 60, "<B", 2),
         "ZORUVERO: arsitektur model berbeda dengan file weights."),
        ("bias byte 0", patched(data, 60, "<B", 0),
         "ZORUVERO: arsitektur model berbeda dengan file weights."),
        ("count", patched(data, 61, "<Q", 18), "ZORUVERO: jumlah parameter berbeda."),
        ("cut in count", data[:65], "ZORUVERO: file weights rusak atau tidak lengkap."),
        ("dtype", patched(data, at, "<i", 12), "ZORUVERO: dtype parameter berbeda."),
        ("huge rank", patched(data, rank_at, "<Q", 2**60), "ZORUVERO: shape parameter berbeda."),
        ("huge rank, other dtype", patched(patched(data, rank_at, "<Q", 2**60), at, "<i", 3),
         "ZORUVERO: dtype parameter berbeda."),
        ("rank 1", patched(data, rank_at, "<Q", 1), "ZORUVERO: shape parameter berbeda."),
        ("dimension", patched(data, at + 12, "<Q", dims[0] + 1), "ZORUVERO: shape parameter berbeda."),
        ("byte count", patched(data, start - 8, "<Q", 4 * 40 + 1),
         "ZORUVERO: ukuran parameter berbeda."),
        ("cut in metadata", data[:at + 14], "ZORUVERO: file weights rusak atau tidak lengkap."),
        ("cut in first data", data[:start + 5], "ZORUVERO: gagal membaca parameter."),
    ]


def test_every_refusal_has_its_message_and_changes_nothing(tmp_path):
    m = z.LanguageModel(*SIZES)
    m.save_weights(str(tmp_path / "good"))
    data = with_random_values((tmp_path / "good").read_bytes(), 4)
    before = model_values(m)
    for name, content, message in refusals(data):
        path = tmp_path / "bad"
        path.write_bytes(content)
        with pytest.raises(RuntimeError) as info:
            m.load_weights(str(path))
        assert str(info.value) == message, name
        if name != "cut in first data":
            assert model_values(m) == before, name


def test_a_model_without_biases_refuses_a_file_with_them(saved):
    _, data, tmp_path = saved
    plain = z.LanguageModel(*SIZES, use_bias=False)
    before = model_values(plain)
    with pytest.raises(RuntimeError, match=r"^ZORUVERO: arsitektur model berbeda dengan file weights\.$"):
        plain.load_weights(str(tmp_path / "model.weights"))
    assert model_values(plain) == before


def test_cut_inside_the_third_record_keeps_what_arrived(saved):
    _, data, tmp_path = saved
    changed = with_random_values(data, 5)
    recs = records(changed)
    _, _, _, start, nbytes = recs[2]
    kept = 3  # whole floats of the third record that are in the file, then half of a fourth
    (tmp_path / "cut").write_bytes(changed[:start + 4 * kept + 2])
    m = z.LanguageModel(*SIZES)
    before = model_values(m)
    with pytest.raises(RuntimeError, match=r"^ZORUVERO: gagal membaca parameter\.$"):
        m.load_weights(str(tmp_path / "cut"))
    after = model_values(m)
    assert after[0] == floats(changed, recs[0][3], recs[0][4])
    assert after[1] == floats(changed, recs[1][3], recs[1][4])
    third = floats(changed, start, nbytes)
    assert after[2][:kept] == third[:kept]
    # Two bytes of the fourth float arrived, the low half in memory order.
    mixed = struct.unpack("<f", changed[start + 4 * kept:start + 4 * kept + 2]
                          + struct.pack("<f", before[2][kept])[2:])[0]
    assert after[2][kept] == mixed
    assert after[2][kept + 1:] == before[2][kept + 1:]
    assert after[3:] == before[3:]


@pytest.mark.parametrize("method", ["save_weights", "load_weights"])
def test_open_failure_names_the_path_as_passed(tmp_path, method):
    path = str(tmp_path / "missing" / ".." / "missing" / "w.bin")
    with pytest.raises(RuntimeError) as info:
        getattr(z.LanguageModel(*SIZES), method)(path)
    assert str(info.value) == "ZORUVERO: tidak dapat membuka file weights: " + path


def test_a_directory_or_fifo_is_no_weights_file(tmp_path):
    m = z.LanguageModel(*SIZES)
    message = "ZORUVERO: tidak dapat membuka file weights: "
    for method in ("save_weights", "load_weights"):
        with pytest.raises(RuntimeError) as info:
            getattr(m, method)(str(tmp_path))
        assert str(info.value) == message + str(tmp_path)
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    with pytest.raises(RuntimeError) as info:
        m.load_weights(fifo)  # would wait for a writer forever if it were opened
    assert str(info.value) == message + fifo


def test_a_full_disk_is_reported():
    with pytest.raises(RuntimeError, match=r"^ZORUVERO: gagal menulis file weights\.$"):
        z.LanguageModel(*SIZES).save_weights("/dev/full")


SAVE_UNDER_LIMIT = textwrap.dedent("""
    import resource, signal, sys
    import _zoruvero as z
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    limit = int(sys.argv[2])
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        z.LanguageModel(64, 16, 32, 4, 64, 2).save_weights(sys.argv[1])
    except RuntimeError as e:
        print(e)
""")


@pytest.mark.parametrize("limit", [100, 5000, 60000])
def test_a_failed_save_keeps_the_earlier_file_and_leaves_nothing_behind(tmp_path, limit):
    target = tmp_path / "model.weights"
    z.LanguageModel(*SIZES).save_weights(str(target))
    good = target.read_bytes()
    result = subprocess.run([sys.executable, "-c", SAVE_UNDER_LIMIT, str(target), str(limit)],
                            capture_output=True, text=True, check=True)
    assert result.stdout.strip() in ("ZORUVERO: gagal menulis file weights.",
                                     "ZORUVERO: gagal menulis parameter.")
    assert target.read_bytes() == good
    assert os.listdir(tmp_path) == ["model.weights"]


def test_a_save_replaces_the_file_and_keeps_its_permissions(tmp_path):
    target = tmp_path / "model.weights"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    link = tmp_path / "link"
    os.symlink(target, link)
    z.LanguageModel(*SIZES).save_weights(str(link))
    assert os.path.islink(link)
    assert os.path.getsize(target) == 1713
    assert os.stat(target).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link", "model.weights"]
