"""Image LIME explainer: settings, image cells, encoding, segmentation choice, the scoring
wrapper, label choice, outcome images, the response, and a real run through LIME on Spark."""

import base64
import json
import logging
from typing import ClassVar
from unittest import mock

import h5py
import imageio.v3 as iio
import numpy as np
import pandas as pd
import pytest
from h5_cells import h5_cell
from lime import lime_image
from sklearn.datasets import load_digits
from sklearn.linear_model import LogisticRegression
from vantel_metrics_plugin.metrics.explainability.entity.constants import ImageHeuristic
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.explainers.lime.image_lime_explainer import (
    ImageLimeExplainer,
)

MODULE = "vantel_metrics_plugin.metrics.explainability.explainers.lime.image_lime_explainer"
INVALID = "The input image is not valid. Please enter a valid input image"
BAD_SHAPE = (
    "Input image data is not in heightxwidthx1 or heightxwidthx3 format. Please enter a valid input"
)
ALL_ZERO = "Unable to generate an explanation as the feature weights are all zeros"
PREFIX = "There was an error while computing the explanation. "


def private(explainer, name):
    return getattr(explainer, "_ImageLimeExplainer__" + name)


def make_explainer(
    problem_type="multiclass", lime=None, features=("image",), meta_fields=None, **kwargs
):
    config = ExplainConfig(
        input_data_type="unstructured_image",
        problem_type=problem_type,
        features=list(features),
        metric_types=["lime"],
        parameters={"lime": lime} if lime is not None else {},
        meta_fields=meta_fields,
        **kwargs,
    )
    return ImageLimeExplainer(config)


def h5_image(array):
    return h5_cell(lambda f: f.create_dataset("data", data=array))


def png_pixels(text):
    assert '"' not in text and "\n" not in text
    data = base64.b64decode(text, validate=True)
    assert data.startswith(b"\x89PNG\r\n\x1a\n")
    return iio.imread(data, extension=".png")


# ---------------------------------------------------------------------------------------
# Construction, support, settings


def test_construction_checks_nothing_and_support_needs_image_input_and_lime():
    structured = ImageLimeExplainer(
        ExplainConfig(input_data_type="structured", metric_types=["lime"])
    )
    assert structured.is_supported() is False
    assert (structured.is3d, structured.possible_predictions, structured.label_map) == (
        False,
        None,
        None,
    )
    assert make_explainer().is_supported() is True
    other_metric = ImageLimeExplainer(
        ExplainConfig(input_data_type="unstructured_image", metric_types=["contrastive"])
    )
    assert other_metric.is_supported() is False
    text = ImageLimeExplainer(
        ExplainConfig(input_data_type="unstructured_text", metric_types=["lime"])
    )
    assert text.is_supported() is False


@pytest.mark.parametrize("features", [[], ["a", "b"]])
def test_initialize_needs_exactly_one_feature_column(features):
    with pytest.raises(ValueError) as info:
        make_explainer(features=features).initialize()
    assert (
        str(info.value)
        == "There are more than one feature column. Please provide only one feature column."
    )


@pytest.mark.parametrize("lime", [None, {}])
def test_initialize_defaults(lime):
    explainer = make_explainer(lime=lime)
    explainer.initialize()
    assert explainer.feature == "image"
    assert (explainer.features_count, explainer.perturbations_count) == (10, 1000)
    # Without a mode LIME would select no superpixel at all.
    assert explainer.feature_selection == "auto"
    assert explainer.image_segment_algo is None


def test_initialize_reads_the_lime_parameters():
    explainer = make_explainer(
        lime={
            "features_count": "12",
            "perturbations_count": -300,
            "feature_selection": "lasso_path",
            "image_segment_algo": "slic",
        }
    )
    explainer.initialize()
    assert (explainer.features_count, explainer.perturbations_count) == (12, 300)
    assert (explainer.feature_selection, explainer.image_segment_algo) == ("lasso_path", "slic")


@pytest.mark.parametrize(
    "value, expected",
    [
        (0, None),
        (None, None),
        (False, None),
        ("", None),
        (-25, 25),
        (7.9, 7),
        ("12", 12),
        ("0", 0),
        (0.5, 0),
        (True, 1),
    ],
)
@pytest.mark.parametrize(
    "setting, default", [("features_count", 10), ("perturbations_count", 1000)]
)
def test_count_settings(setting, default, value, expected):
    explainer = make_explainer()
    setattr(explainer, setting, value)
    assert getattr(explainer, setting) == (default if expected is None else expected)


def test_count_setting_that_spells_no_number_raises_and_keeps_the_value():
    explainer = make_explainer()
    explainer.features_count = 4
    with pytest.raises(ValueError):
        explainer.features_count = "four"
    assert explainer.features_count == 4


# ---------------------------------------------------------------------------------------
# Frame, meta values, image cells


def test_prepare_data_and_meta_values():
    frame = pd.DataFrame(
        {
            "x": [0],
            "probability": [[0.5]],
            "m2": [2],
            "image": [b"i"],
            "prediction": [1],
            "m1": ["a"],
        }
    )
    plain = make_explainer()
    assert list(private(plain, "prepare_data")(data=frame).columns) == [
        "image",
        "prediction",
        "probability",
    ]
    assert private(plain, "get_meta_values")(data_row={"m1": "a"}) is None
    with_meta = make_explainer(meta_fields=["m1", "m2"])
    prepared = private(with_meta, "prepare_data")(data=frame)
    assert list(prepared.columns) == ["image", "prediction", "probability", "m1", "m2"]
    assert list(frame.columns) == ["x", "probability", "m2", "image", "prediction", "m1"]
    meta = private(with_meta, "get_meta_values")(data_row=prepared.to_dict(orient="records")[0])
    assert meta.to_dict(orient="records") == [{"m1": "a", "m2": 2}]


def test_prepare_data_fails_without_a_configured_column():
    with pytest.raises(KeyError):
        private(make_explainer(), "prepare_data")(
            data=pd.DataFrame({"image": [b""], "prediction": [1]})
        )


RGB = np.arange(48, dtype=np.uint8).reshape(4, 4, 3)
GRAY = np.arange(16, dtype=np.uint8).reshape(4, 4, 1)


@pytest.mark.parametrize(
    "cell, expected, is3d",
    [
        (h5_image(RGB), RGB, True),
        (bytearray(h5_image(RGB)), RGB, True),  # Spark's binary cells
        (h5_image(GRAY), np.repeat(GRAY, 3, axis=2), False),
        (RGB.tolist(), RGB.astype(np.int64), True),
        (h5_image(RGB.astype(np.float32) / 255), RGB.astype(np.float32) / 255, True),
    ],
)
def test_input_image_cells(cell, expected, is3d):
    explainer = make_explainer()
    image = private(explainer, "get_input_image")(test_instance=cell)
    assert image.shape == expected.shape and image.dtype == expected.dtype
    np.testing.assert_array_equal(image, expected)
    assert explainer.is3d is is3d


def test_one_pixel_high_image_loses_its_height_axis():
    image = private(make_explainer(), "get_input_image")(test_instance=RGB[:1])
    assert image.shape == (4, 3, 3)


@pytest.mark.parametrize(
    "cell, message",
    [
        (h5_image(np.zeros((4, 4, 3), np.uint8)), INVALID),
        (np.zeros((4, 4, 4)), INVALID),  # a constant image reports the value check first
        (np.full((4, 4, 3), np.nan), INVALID),
        (h5_image(RGB[..., 0]), BAD_SHAPE),
        (np.arange(64).reshape(4, 4, 4), BAD_SHAPE),
        (np.arange(16).reshape(2, 2, 2, 2), BAD_SHAPE),
    ],
)
def test_invalid_images(cell, message):
    with pytest.raises(Exception) as info:
        private(make_explainer(), "get_input_image")(test_instance=cell)
    assert str(info.value) == message


def external_storage(f):
    f.create_dataset(
        "data", shape=(4, 4, 3), dtype="u1", external=[("pixels.raw", 0, h5py.h5f.UNLIMITED)]
    )


def virtual_layout(f):
    layout = h5py.VirtualLayout(shape=(4, 4, 3), dtype="u1")
    layout[...] = h5py.VirtualSource("other.h5", "data", shape=(4, 4, 3))
    f.create_virtual_dataset("data", layout)


def soft_link(f):
    f.create_dataset("pixels", data=RGB)
    f["data"] = h5py.SoftLink("/pixels")


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda f: f.create_dataset("pixels", data=RGB), id="no data"),
        pytest.param(soft_link, id="soft link"),
        pytest.param(
            lambda f: f.__setitem__("data", h5py.ExternalLink("other.h5", "/data")),
            id="external link",
        ),
        pytest.param(lambda f: f.create_group("data"), id="group"),
        pytest.param(lambda f: f.create_dataset("data", data=np.array([[b"a", b"b"]])), id="texts"),
        pytest.param(
            lambda f: f.create_dataset("data", data=np.zeros((2, 2), "u1,u1")), id="compound"
        ),
        pytest.param(lambda f: f.create_dataset("data", data=5), id="scalar"),
        pytest.param(lambda f: f.create_dataset("data", data=np.arange(5)), id="rank 1"),
        pytest.param(lambda f: f.create_dataset("data", data=np.ones((2, 2, 2, 2))), id="rank 4"),
        pytest.param(external_storage, id="external storage"),
        pytest.param(virtual_layout, id="virtual"),
        pytest.param(
            lambda f: f.create_dataset(
                "data", data=RGB, compression=32015, allow_unknown_filter=True
            ),
            id="filter plugin",
        ),
    ],
)
def test_hdf5_cells_that_are_refused(build):
    with pytest.raises(Exception) as info:
        private(make_explainer(), "get_input_image")(test_instance=h5_cell(build))
    assert str(info.value) == INVALID


def test_hdf5_cells_are_read_in_memory_and_compressed_data_is_accepted():
    cell = h5_cell(lambda f: f.create_dataset("data", data=RGB, compression="gzip", shuffle=True))
    with mock.patch("tempfile.mkdtemp") as mkdtemp, mock.patch("tempfile.mkstemp") as mkstemp:
        image = private(make_explainer(), "decode_image_array")(encoded_image=cell)
    np.testing.assert_array_equal(image, RGB)
    assert not mkdtemp.called and not mkstemp.called


def test_bytes_that_are_no_hdf5_file_fail_with_the_readers_error():
    with pytest.raises(OSError):
        private(make_explainer(), "get_input_image")(test_instance=b"not an hdf5 file")


# ---------------------------------------------------------------------------------------
# Encoding


@pytest.mark.parametrize("dtype", [np.uint8, np.int64, np.float64, bool])
def test_whole_numbers_within_a_byte_encode_unchanged(dtype):
    array = (RGB if dtype is not bool else RGB % 2).astype(dtype)
    pixels = png_pixels(make_explainer()._convert_to_base64(array))
    np.testing.assert_array_equal(pixels, array.astype(np.uint8))


def test_other_arrays_follow_imageios_rule_without_a_log_line(caplog):
    import imageio.core.util as imageio_util

    warn = imageio_util._precision_warn
    array = RGB.astype(np.float64) / 255.0
    with caplog.at_level(logging.DEBUG):
        pixels = png_pixels(make_explainer()._convert_to_base64(array))
    assert [r for r in caplog.records if r.name.startswith("imageio")] == []
    assert imageio_util._precision_warn is warn  # other callers keep imageio's warning
    np.testing.assert_array_equal(pixels, RGB)  # [0, 1] scales by 255 (and rounds)
    pixels = png_pixels(
        make_explainer()._convert_to_base64(np.array([[0.0, 1000.0], [500.0, 250.0]]))
    )
    np.testing.assert_array_equal(pixels, [[0, 255], [127, 64]])


# ---------------------------------------------------------------------------------------
# Segmentation


class FakeSegmentation:
    """Stands in for LIME's wrapper: records each construction, segments by kernel size."""

    counts: ClassVar[dict] = {}
    built: ClassVar[list] = []

    def __init__(self, algo, **params):
        self.algo, self.params = algo, params
        FakeSegmentation.built.append((algo, params))

    def __call__(self, image):
        count = FakeSegmentation.counts[self.params["kernel_size"]]
        return np.arange(image.shape[0] * image.shape[1]).reshape(image.shape[:2]) % count


def choose(setting, counts, features_count=10, shape=(20, 20, 3), features_constant=10):
    FakeSegmentation.counts, FakeSegmentation.built = counts, []
    explainer = make_explainer()
    explainer.features_count = features_count
    explainer.image_segment_algo = setting
    with (
        mock.patch(MODULE + ".SegmentationAlgorithm", FakeSegmentation),
        mock.patch(MODULE + ".FEATURES_COUNT", features_constant),
    ):
        chosen = private(explainer, "get_segmentation_fn")(np.zeros(shape))
    return chosen, FakeSegmentation.built


ALL_FOUR = {4: 3, 3: 4, 2: 5, 1: 6}


@pytest.mark.parametrize(
    "setting, counts, features_count, kernel_sizes, result",
    [
        (None, {4: 11}, 10, [4], ("quickshift", 4)),
        (None, {4: 3, 3: 4, 2: 11}, 10, [4, 3, 2], ("quickshift", 2)),
        (
            None,
            {4: 3, 3: 4, 2: 5, 1: 10},
            10,
            [4, 3, 2, 1],
            ("quickshift", 1),
        ),  # equal: neither test
        (None, ALL_FOUR, 10, [4, 3, 2, 1], ("slic", None)),
        ("quickshift", ALL_FOUR, 10, [4, 3, 2, 1], ("quickshift", 1)),
        ("slic", ALL_FOUR, 10, [], ("slic", None)),
        (
            None,
            {4: 150, 3: 180, 2: 199, 1: 201},
            500,
            [4, 3, 2, 1],
            ("quickshift", 1),
        ),  # at most 200
    ],
)
def test_segmentation_choice(setting, counts, features_count, kernel_sizes, result):
    chosen, built = choose(setting, counts, features_count)
    quickshift = [params for algo, params in built if algo == "quickshift"]
    assert [p["kernel_size"] for p in quickshift] == kernel_sizes
    assert all(
        p == {"kernel_size": p["kernel_size"], "max_dist": 200, "ratio": 0.2, "random_seed": 7}
        for p in quickshift
    )
    assert (chosen.algo, chosen.params.get("kernel_size")) == result


@pytest.mark.parametrize(
    "features_count, shape, n_segments",
    [
        (30, (20, 20, 3), 30),
        (500, (20, 20, 3), 200),
        (10, (480, 640, 3), 70),
        (10, (50, 40, 3), 35),
        (10, (90, 20, 3), 62),
    ],
)
def test_slic_segment_count_numbers_segments_from_zero(features_count, shape, n_segments):
    chosen, _ = choose("slic", {}, features_count, shape)
    assert chosen.params == {"n_segments": n_segments, "start_label": 0}


def test_slic_through_lime_numbers_segments_from_zero():
    explainer = make_explainer(lime={"image_segment_algo": "slic"})
    explainer.initialize()
    image = np.random.RandomState(0).randint(0, 255, (40, 40, 3)).astype(np.uint8)
    segments = private(explainer, "get_segmentation_fn")(image)(image)
    assert segments.min() == 0 and segments.max() == len(np.unique(segments)) - 1


def test_features_count_has_no_upper_bound():
    explainer = make_explainer(lime={"features_count": 10**30})
    explainer.initialize()
    image = np.random.RandomState(2).randint(0, 255, (12, 12, 3)).astype(np.uint8)
    chosen = private(explainer, "get_segmentation_fn")(image)
    assert (chosen.algo_type, chosen.target_params) == (
        "slic",
        {"n_segments": 200, "start_label": 0},
    )


@pytest.mark.parametrize("setting", ["felzenszwalb", "Quickshift", "SLIC"])
def test_unknown_segmentation_algorithm_segments_nothing(setting):
    with pytest.raises(Exception) as info:
        choose(setting, {})
    assert "No segmentation function" in str(info.value) and setting in str(info.value)
    assert FakeSegmentation.built == []


# ---------------------------------------------------------------------------------------
# Scoring wrapper and label map


def wrapper_for(is3d, result):
    explainer = make_explainer()
    explainer.is3d, explainer.meta_values = is3d, "meta"
    seen = []

    def scoring_fn(batch, meta):
        seen.append((batch.copy(), meta))
        return result(batch) if callable(result) else result

    explainer.scoring_fn = scoring_fn
    return explainer, private(explainer, "scoring_fn"), seen


@pytest.mark.parametrize("count", [1, 3])
def test_scoring_wrapper_keeps_the_rows_channel_layout(count):
    batch = np.random.RandomState(0).randint(0, 255, (count, 5, 4, 3))
    _, wrapper, seen = wrapper_for(True, lambda b: (None, np.tile([0.3, 0.7], (len(b), 1))))
    wrapper(batch)
    assert seen[0][0].shape == (count, 5, 4, 3) and seen[0][1] == "meta"
    _, wrapper, seen = wrapper_for(False, lambda b: (None, np.tile([0.3, 0.7], (len(b), 1))))
    probabilities = wrapper(batch)
    np.testing.assert_array_equal(seen[0][0], batch[..., 1:2])
    np.testing.assert_array_equal(probabilities, np.tile([0.3, 0.7], (count, 1)))


@pytest.mark.parametrize(
    "predictions, probabilities, possible, label_map",
    [
        (None, [[0.1, 0.9], [0.8, 0.2], [0.5, 0.5]], [0, 1], {1: 1, 0: 0}),
        (["cat", "dog"], [[0.5, 0.5], [0.2, 0.8]], ["cat", "dog"], {"dog": 1}),
        (["cat", "cat"], [[0.9, 0.1], [0.6, 0.4]], ["cat"], {"cat": 0}),
        (["cat"], [[0.2, 0.8]], ["cat"], {"cat": 1}),
        (["a", "b", "c"], [[0.2, 0.8], [0.9, 0.1]], ["a", "b", "c"], {}),
    ],
)
def test_scoring_wrapper_records_predictions_and_label_map(
    predictions, probabilities, possible, label_map
):
    explainer, wrapper, _ = wrapper_for(True, (predictions, probabilities))
    explainer.label_map = {"stale": 3}
    returned = wrapper(np.zeros((len(probabilities), 2, 2, 3)))
    np.testing.assert_array_equal(returned, probabilities)
    assert explainer.possible_predictions == possible
    assert explainer.label_map == label_map


def test_scoring_result_must_be_a_pair():
    _, wrapper, _ = wrapper_for(True, ([0], [[1.0]], "extra"))
    with pytest.raises(ValueError):
        wrapper(np.zeros((1, 2, 2, 3)))


# ---------------------------------------------------------------------------------------
# Labels


class FakeExplanation:
    def __init__(self, local_exp, top_labels=None, image=None, segments=None):
        self.local_exp, self.image, self.segments = local_exp, image, segments
        if top_labels is not None:
            self.top_labels = top_labels


@pytest.mark.parametrize(
    "probability, labels",
    [
        ([0.1, 0.7, 0.2], [1]),
        ([0.4, 0.4, 0.2], [0, 1]),
        ("[0.1, 0.7, 0.2]", [1]),
        (np.array([0.6, 0.4]), [0]),
    ],
)
def test_labels_to_explain(probability, labels):
    explainer = make_explainer()
    assert private(explainer, "get_labels")({"probability": probability}) == labels


def test_label_of_a_tie_comes_from_the_label_map_else_the_first_explained_label():
    explainer = make_explainer()
    row = {"probability": [0.4, 0.4, 0.2], "prediction": "b"}
    explainer.label_map = {"b": 1}
    assert private(explainer, "get_label")(row, FakeExplanation({0: [], 1: []})) == 1
    explainer.label_map = {}
    assert (
        private(explainer, "get_label")(row, FakeExplanation({2: [], 0: []}, top_labels=[0, 2]))
        == 0
    )
    assert private(explainer, "get_label")(row, FakeExplanation({2: [], 0: []})) == 2
    single = {"probability": [0.1, 0.7, 0.2], "prediction": "b"}
    assert private(explainer, "get_label")(single, FakeExplanation({0: []})) == 1


@pytest.mark.parametrize(
    "problem_type, prediction, possible, others",
    [
        ("binary", "yes", ["no", "yes"], "no"),
        ("binary", "yes", ["yes"], "Others"),
        ("binary", "yes", [0, 1], "Others"),
        ("binary", None, ["no", "yes"], "Others"),
        ("multiclass", "yes", ["no", "yes"], "Others"),
    ],
)
def test_others_label(problem_type, prediction, possible, others):
    explainer = make_explainer(problem_type=problem_type)
    explainer.possible_predictions = possible
    assert private(explainer, "get_others_label")({"prediction": prediction}) == others


# ---------------------------------------------------------------------------------------
# Superpixel selection and outcome images


def weights(positive, negative):
    pairs = [(i, 1.0 - i / 100) for i in range(positive)] + [
        (100 + i, -1.0 + i / 100) for i in range(negative)
    ]
    return sorted(pairs, key=lambda p: -abs(p[1]))


@pytest.mark.parametrize(
    "heuristic, positive, negative, kept",
    [
        (ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD, 7, 5, (3, 3)),
        (ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD, 20, 10, (5, 5)),
        (ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD, 4, 0, (1, 0)),
        (ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD, 0, 0, (0, 0)),
        (ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE, 8, 3, (5, 3)),
        (ImageHeuristic.DEFAULT, 8, 3, (8, 3)),
        ("top_5_positive_top_5_negative", 8, 3, (8, 3)),  # members compare by identity
    ],
)
def test_split_features(heuristic, positive, negative, kept):
    explainer = make_explainer()
    explainer.feature_weights = weights(positive, negative)
    pos, neg = explainer._split_features(heuristic)
    assert (len(pos), len(neg)) == kept
    order = explainer.feature_weights
    assert pos == [p for p in order if p[1] >= 0][: kept[0]]
    assert neg == [p for p in order if p[1] < 0][: kept[1]]


def test_split_features_zero_counts_as_positive_and_texts_as_neither():
    explainer = make_explainer()
    explainer.feature_weights = [(3, 0.5), (1, -0.2), (7, 0.0), (9, "x"), (4, float("nan"))]
    assert explainer._split_features() == ([(3, 0.5), (7, 0.0)], [(1, -0.2)])


def test_outcome_images_show_only_the_chosen_superpixels():
    explainer = make_explainer()
    explainer.input_image_array = RGB.astype(np.int64) + 1
    explainer.feature_matrix = np.repeat(np.arange(4), 4).reshape(4, 4)
    black = png_pixels(explainer._get_outcome_image())
    np.testing.assert_array_equal(black, np.zeros((4, 4, 3)))
    one = png_pixels(explainer._get_outcome_image(features=[(2, 0.5), (2, 0.1), (9, 0.3)]))
    expected = np.where((explainer.feature_matrix == 2)[..., None], RGB + 1, 0)
    np.testing.assert_array_equal(one, expected)


# ---------------------------------------------------------------------------------------
# Response


def converted(row, local_exp, problem_type="binary", possible=("no", "yes")):
    explainer = make_explainer(problem_type=problem_type)
    explainer.possible_predictions = list(possible)
    explainer.label_map = {}
    image = np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3)
    segments = np.array([[3, 1, 7], [3, 1, 7]])
    return explainer, explainer.convert_from_db_format(
        row, FakeExplanation(local_exp, None, image, segments)
    )


@pytest.mark.parametrize(
    "probability, first, second",
    [
        ([0.2, 0.8], 0.8, 0.19999999999999996),
        ("[0.1, 0.7, 0.2]", 0.7, 0.30000000000000004),
        (None, 0, 1),
        ([], 0, 1),
        ("", 0, 1),
        (0, 0, 1),
    ],
)
def test_response_probabilities(probability, first, second):
    row = {"prediction": "yes", "probability": probability}
    # The label is fixed here: an empty probability cell has no label to explain.
    with mock.patch.object(
        ImageLimeExplainer, "_ImageLimeExplainer__get_label", lambda self, r, e: 1
    ):
        _, (_, predictions) = converted(row, {1: [(3, 0.5), (1, -0.2), (7, 0.0)]})
    assert [p["probability"] for p in predictions] == [first, second]
    assert type(predictions[1]["probability"]) is type(second)


def test_response_layout_and_counts():
    row = {"prediction": "yes", "probability": [0.2, 0.8]}
    explainer, (input_features, predictions) = converted(row, {1: [(3, 0.5), (1, -0.2), (7, 0.0)]})
    assert explainer.feature_weights == [(3, 0.5), (1, -0.2), (7, 0.0)]
    assert [list(e) for e in input_features] == [["full_image", "total_features", "used_features"]]
    assert (input_features[0]["total_features"], input_features[0]["used_features"]) == (3, 3)
    np.testing.assert_array_equal(
        png_pixels(input_features[0]["full_image"]), explainer.input_image_array
    )
    assert [list(p) for p in predictions] == [["probability", "value", "explanation"]] * 2
    assert [p["value"] for p in predictions] == ["yes", "no"]
    positive, negative = (p["explanation"][0] for p in predictions)
    assert (positive["total_features"], positive["used_features"]) == (2, 2)
    assert (negative["total_features"], negative["used_features"]) == (1, 1)
    image = explainer.input_image_array
    np.testing.assert_array_equal(
        png_pixels(positive["full_image"]),
        np.where(np.isin(explainer.feature_matrix, [3, 7])[..., None], image, 0),
    )
    np.testing.assert_array_equal(
        png_pixels(negative["full_image"]),
        np.where((explainer.feature_matrix == 1)[..., None], image, 0),
    )


def test_response_value_positive_only_for_a_missing_prediction():
    _, (_, predictions) = converted({"probability": [0.2, 0.8]}, {1: [(3, 0.5)]})
    assert predictions[0]["value"] == "positive"
    _, (_, predictions) = converted({"prediction": "", "probability": [0.2, 0.8]}, {1: [(3, 0.5)]})
    assert predictions[0]["value"] == ""


@pytest.mark.parametrize(
    "local_exp, error, message",
    [
        ({1: [(3, 0.0), (1, 0.0)]}, Exception, ALL_ZERO),
        ({1: []}, Exception, ALL_ZERO),
        ({0: [(3, 0.5)]}, IndexError, None),
    ],
)
def test_response_failures(local_exp, error, message):
    with pytest.raises(error) as info:
        converted({"prediction": "yes", "probability": [0.2, 0.8]}, local_exp)
    if message:
        assert str(info.value) == message


# ---------------------------------------------------------------------------------------
# Records


def test_records_that_fail_answer_an_error_entry_and_the_others_go_on():
    explainer = make_explainer(lime={"perturbations_count": 50})
    image = np.random.RandomState(0).randint(0, 255, (16, 16, 3)).astype(np.uint8)
    frame = pd.DataFrame(
        {
            "image": [h5_image(image), h5_image(np.zeros((16, 16, 3), np.uint8)), image.tolist()],
            "prediction": [1, 1, 1],
            "probability": [[0.3, 0.7]] * 3,
        }
    )
    answers = explainer.explain(
        frame, scoring_fn=lambda b, m: (None, np.tile([0.3, 0.7], (len(b), 1)))
    )
    assert len(answers) == 3
    assert set(answers[0]) == {"input_features", "predictions"} == set(answers[2])
    assert answers[1] == {
        "error": {
            "code": "KRVES1001E",
            "message": PREFIX + INVALID,
            "target": {"type": "field", "name": "lime"},
            "vals": [INVALID],
        }
    }
    assert explainer.explain(frame.iloc[:0], scoring_fn=None) == []


def test_a_last_batch_of_one_image_keeps_its_layout():
    # 101 perturbations: LIME's last batch holds one image.
    shapes = []

    def scoring_fn(batch, meta):
        shapes.append(batch.shape)
        return None, np.column_stack(
            [batch.mean(axis=(1, 2, 3)) / 255, 1 - batch.mean(axis=(1, 2, 3)) / 255]
        )

    image = np.random.RandomState(3).randint(0, 255, (16, 16, 1)).astype(np.uint8)
    frame = pd.DataFrame(
        {"image": [h5_image(image)], "prediction": [1], "probability": [[0.4, 0.6]]}
    )
    answer = make_explainer(lime={"perturbations_count": 101}).explain(frame, scoring_fn=scoring_fn)
    assert "error" not in answer[0], answer
    assert shapes == [(100, 16, 16, 1), (1, 16, 16, 1)]


def test_lime_keeps_its_progress_bar_for_other_callers():
    progress = lime_image.tqdm
    test_records_that_fail_answer_an_error_entry_and_the_others_go_on()
    assert lime_image.tqdm is progress
    assert "data_labels" not in vars(lime_image.LimeImageExplainer())


def test_failing_scoring_function_and_unknown_algorithm_answer_error_entries():
    image = h5_image(np.random.RandomState(1).randint(0, 255, (12, 12, 3)).astype(np.uint8))
    frame = pd.DataFrame({"image": [image], "prediction": [1], "probability": [[0.3, 0.7]]})

    def failing(batch, meta):
        raise RuntimeError("model is down")

    answer = make_explainer(lime={"perturbations_count": 20}).explain(frame, scoring_fn=failing)
    assert answer[0]["error"]["vals"] == ["model is down"]
    answer = make_explainer(lime={"image_segment_algo": "watershed"}).explain(
        frame, scoring_fn=failing
    )
    assert answer[0]["error"]["message"].startswith(PREFIX + "No segmentation function")


# ---------------------------------------------------------------------------------------
# A real model, the real LIME, records from Spark


@pytest.fixture(scope="module")
def digits_model():
    digits = load_digits()
    images = np.kron(digits.images, np.ones((3, 3))) * 15  # 24 x 24, values 0..240
    model = LogisticRegression(max_iter=300).fit(images.reshape(len(images), -1), digits.target)
    return images.astype(np.uint8)[..., None], model


@pytest.mark.spark
def test_digits_explained_from_spark_match_lime_itself(spark_conversion, digits_model, capfd):
    spark = spark_conversion
    from pyspark.sql.types import (
        ArrayType,
        BinaryType,
        DoubleType,
        LongType,
        StructField,
        StructType,
    )

    images, model = digits_model

    def scoring_fn(batch, meta_values):
        assert batch.shape[1:] == (24, 24, 1)
        probabilities = model.predict_proba(batch.reshape(len(batch), -1))
        return model.classes_[probabilities.argmax(axis=1)], probabilities

    picked = images[[0, 7, 13]]
    probabilities = model.predict_proba(picked.reshape(3, -1))
    rows = [
        (bytearray(h5_image(img)), int(p.argmax()), p.tolist())
        for img, p in zip(picked, probabilities)
    ]
    schema = StructType(
        [
            StructField("image", BinaryType()),
            StructField("prediction", LongType()),
            StructField("probability", ArrayType(DoubleType())),
        ]
    )
    records = spark.createDataFrame(rows, schema).toPandas()

    explainer = make_explainer(lime={"perturbations_count": 300, "features_count": 8})
    capfd.readouterr()
    answers = explainer.explain(records, scoring_fn=scoring_fn)
    assert capfd.readouterr().err == ""
    assert len(answers) == 3 and all("error" not in a for a in answers)

    # The last record's state against LIME's own explainer with the same settings.
    image = np.repeat(picked[-1], 3, axis=2)
    segmentation = private(explainer, "get_segmentation_fn")(image)
    reference = lime_image.LimeImageExplainer(
        verbose=False, random_state=8, feature_selection="auto"
    )
    expected = reference.explain_instance(
        image,
        lambda b: scoring_fn(b[..., 1:2], None)[1],
        labels=[int(probabilities[-1].argmax())],
        hide_color=0,
        batch_size=100,
        segmentation_fn=segmentation,
        num_samples=300,
    )
    label = expected.top_labels[0]
    np.testing.assert_array_equal(explainer.feature_matrix, expected.segments)
    assert explainer.feature_weights == [(int(i), w) for i, w in expected.local_exp[label]]

    answer = answers[-1]
    np.testing.assert_array_equal(png_pixels(answer["input_features"][0]["full_image"]), image)
    assert answer["input_features"][0]["total_features"] == len(np.unique(expected.segments))
    assert answer["predictions"][0]["value"] == int(probabilities[-1].argmax())
    assert answer["predictions"][0]["probability"] == max(probabilities[-1].tolist())
    positive = [i for i, w in expected.local_exp[label] if w >= 0]
    shown = png_pixels(answer["predictions"][0]["explanation"][0]["full_image"])
    mask = np.isin(expected.segments, positive)[..., None]
    np.testing.assert_array_equal(shown, np.where(mask, image, 0))
    json.dumps(answers)
