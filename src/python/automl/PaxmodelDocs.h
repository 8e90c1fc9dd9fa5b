/*
 * Supplies the help text that Python shows for the model class, as compile-time C strings. The
 * binding code hands a constant to `def` beside the callable it describes, and pybind11 places the
 * text below the signature it generates. There is no state and no order of calls; the tie to the
 * bindings is by wording, so argument names, defaults and return shapes must be edited here when
 * they change there, and the compiler will not notice a mismatch. The constants are inline, so
 * several source files can include them without clashing definitions.
 */
#pragma once

// The docstrings of `vorn.Paxmodel`, each beginning with a line break.
namespace kestrin::python::paxmodel_docs {

// Attached to the constructor binding. In the first example `time_granularity` and `lookahead` are
// not named parameters of that binding, so they travel through `**kwargs` into the option map.
// `target` is not marked optional, although its binding default is None, because the factory
// rejects a missing one. In this and the other raw literals a closing parenthesis directly
// followed by a double quote would end the string early, so the text must avoid that pair.
inline constexpr const char* kConstructor = R"(
Paxmodel (PAX) Constructor.

Args:
    data_types (Dict[str, vorn.types.ColumnType]): The type of every column
        of the data, by column name: vorn.types.categorical(),
        vorn.types.numerical(range=...), vorn.types.text() or
        vorn.types.date(), among others (see vorn.types).
    temporal_tracking_relationships (Dict[str, List[str or TemporalConfig]]):
        Optional. For each tracking key column, the columns whose history is
        tracked for each of its values. A non-empty mapping needs exactly one
        date column, with dates in YYYY-MM-DD form. Plain column names are
        tracked with autotuned settings; vorn.temporal objects give finer
        control.
    target (str): The name of the column to predict.
    delimiter (str): Optional, defaults to ','. The single character that
        separates the columns of the CSV training and validation data.
    model_config (str): Optional. The path of a model configuration file;
        the model it defines replaces the autotuned one.
    pretrained_model: Optional. A PretrainedBase, or a named-entity Paxmodel,
        to build on.
    **kwargs: Further options of the model.

Examples:
    >>> # Forecast a product's sales performance two weeks ahead, weekly.
    >>> model = vorn.Paxmodel(
    ...     data_types={
    ...         "product_id": vorn.types.categorical(),
    ...         "timestamp": vorn.types.date(),
    ...         "ad_spend": vorn.types.numerical(range=(0, 10000)),
    ...         "sales_performance": vorn.types.categorical(n_classes=3),
    ...     },
    ...     temporal_tracking_relationships={
    ...         "product_id": [
    ...             vorn.temporal.numerical(column_name="ad_spend", history_length=4),
    ...             vorn.temporal.categorical(column_name="sales_performance",
    ...                                       track_last_n=5),
    ...         ]
    ...     },
    ...     target="sales_performance",
    ...     time_granularity="weekly",
    ...     lookahead=2,
    ... )
    >>> # Recommend movies from the movies a user watched.
    >>> model = vorn.Paxmodel(
    ...     data_types={
    ...         "user_id": vorn.types.categorical(),
    ...         "timestamp": vorn.types.date(),
    ...         "movie_id": vorn.types.categorical(n_classes=3000),
    ...     },
    ...     temporal_tracking_relationships={"user_id": ["movie_id"]},
    ...     target="movie_id",
    ... )

Notes:
    Refer to the documentation of vorn.types and vorn.temporal for the
    column types and temporal configurations.
)";

// Names no figure for the default learning rate; the binding of `train_batch` holds it, as 0.001,
// and the generated signature shows it. A change there needs no edit here.
inline constexpr const char* kTrainBatch = R"(
Trains the model on the given training batch.

Args:
    batch (List[Dict[str, str]]): Raw rows, each of the form
        {"column_name": "column_value"} for every column the model expects.
    learning_rate (float): Optional. The default is used when it is not
        given.

Returns:
    None
)";

// The defaults quoted here repeat those in `defineInference` and must change with them. For a
// trace of the `top_k` case: with `top_k=3` the result is a pair of arrays of shape (3, ), so
// index [0] in the sample expression picks the three class ids, and the loop maps each to its
// name. The example leaves `movie_id` out because it is both the target and a tracked column,
// which is not known yet when predicting.
inline constexpr const char* kPredict = R"(
Performs inference on a single sample.

Args:
    sample (Dict[str, str]): The input, of the form
        {"column_name": "column_value"}.
    sparse_inference (bool): Optional, defaults to False.
    return_predicted_class (bool): Optional, defaults to False.
    top_k (int): Optional. How many of the best classes to return.

Returns:
    A numpy array of the activations when the output is dense, or a tuple of
    the active neurons and their activations when it is sparse, each of
    shape (number of non-zeros in the output, ). With return_predicted_class
    the class id (an int). With top_k the pair (class ids, scores) of the
    top_k best classes, best first: a uint32 and a float32 array, each of
    shape (top_k, ). Ids map back to class names through class_name(), as in
    [model.class_name(i) for i in model.predict(sample, top_k=3)[0]]. An
    extreme-classification model returns a list of (label, score) tuples,
    best first (top_k of them, or its default number), and a regression
    model the predicted value (a float). With a sequence target the model
    predicts recursively and returns a sequence in the target column's
    format.

Notes:
    Temporally tracked columns that are not known at inference need not be
    passed; every other column must be. predict does not update the
    temporal context: index and index_batch do.

Example:
    >>> model = vorn.Paxmodel(
    ...     data_types={
    ...         "user_id": vorn.types.categorical(),
    ...         "timestamp": vorn.types.date(),
    ...         "movie_id": vorn.types.categorical(n_classes=3000),
    ...     },
    ...     temporal_tracking_relationships={"user_id": ["movie_id"]},
    ...     target="movie_id",
    ... )
    >>> activations = model.predict({"user_id": "A33225", "timestamp": "2022-02-02"})
)";

// Follows `kPredict` with a leading batch dimension: four samples with `top_k=3` give two arrays
// of shape (4, 3), one of ids and one of scores. Changes to the single-sample text usually belong
// here too, since both bindings declare the same options and defaults. The error quoted for an
// empty batch lists no columns, as an empty list has no row that could name one.
inline constexpr const char* kPredictBatch = R"(
Performs inference on a batch of samples in parallel.

Args:
    samples (List[Dict[str, str]]): The inputs, each of the form
        {"column_name": "column_value"}.
    sparse_inference (bool): Optional, defaults to False.
    return_predicted_class (bool): Optional, defaults to False.
    top_k (int): Optional. How many of the best classes to return per row.

Returns:
    A numpy array of the activations when the output is dense, or a tuple of
    the active neurons and their activations when it is sparse, each of
    shape (batch size, number of non-zeros in the output). With
    return_predicted_class a list of int class ids. With top_k the pair
    (class ids, scores) of arrays of shape (batch size, top_k), each row best
    first. Ids map back to class names through class_name(). An
    extreme-classification model returns one list of (label, score) tuples
    per row, and a regression model a float32 array of the predicted values.

Notes:
    Temporally tracked columns that are not known at inference need not be
    passed; every other column must be. predict_batch does not update the
    temporal context: index and index_batch do. An empty batch fails with
    "Unable to find column with name '<a column>'. ColumnMap contains
    columns []."
)";

// Attached to `embedding_representation`. The keyword is the singular `input_sample`, matching the
// binding, though the text describes a list of rows; a single sample is therefore passed as a list
// of one dictionary.
inline constexpr const char* kEmbedding = R"(
Performs inference and returns the activations of the model's penultimate
layer, for use as an embedding in downstream applications.

Args:
    input_sample (List[Dict[str, str]]): The inputs, each of the form
        {"column_name": "column_value"}.

Returns:
    A numpy array of the penultimate layer's activations.

Notes:
    Temporally tracked columns that are not known at inference need not be
    passed; every other column must be. This does not update the temporal
    context: index and index_batch do.
)";

// With an integer target and `n_classes=3` the accepted values are 0, 1 and 2. With a string
// target the call is more than a lookup: if two of three classes are taken, asking for an unseen
// name uses up the last one, and a later new name finds none free.
inline constexpr const char* kEntityEmbedding = R"(
Returns an embedding for an output entity: the name of a class the model
predicts.

Args:
    label_id (Union[int, str]): The class. With an integer target, an integer
        from 0 to n_classes - 1. With a string target, a name the model has
        not met yet takes the next free class while one is left.

Returns:
    A one-dimensional numpy array of floats.
)";

// The order in the example matters. Predicting first and indexing afterwards keeps the outcome out
// of the context that the prediction reads; the other way round, the model would already have been
// told the answer. The indexed row repeats the predicted row and adds `movie_id`, the value that
// was unknown before.
inline constexpr const char* kIndex = R"(
Indexes one true sample to keep the model's temporal context up to date, so
that later predictions take the newly known event into account.

Args:
    input_sample (Dict[str, str]): The sample, of the form
        {"column_name": "column_value"}.

Returns:
    None

Example:
    >>> model.predict({"user_id": "A33225", "timestamp": "2022-02-02"})
    >>> # The user then watched movie 52, which is now known.
    >>> model.index(
    ...     {"user_id": "A33225", "timestamp": "2022-02-02", "movie_id": "52"})
)";

// The batch form of `kIndex`, with the plural keyword `input_samples` as in its binding. The
// example pairs it with `predict_batch`, again predicting first, so that a batch does not see its
// own outcomes.
inline constexpr const char* kIndexBatch = R"(
Indexes a batch of true samples to keep the model's temporal context up to
date, so that later predictions take the newly known events into account.

Args:
    input_samples (List[Dict[str, str]]): The samples, each of the form
        {"column_name": "column_value"}.

Returns:
    None

Example:
    >>> model.predict_batch([{"user_id": "A33225", "timestamp": "2022-02-02"}])
    >>> # The user then watched movie 52, which is now known.
    >>> model.index_batch(
    ...     [{"user_id": "A33225", "timestamp": "2022-02-02", "movie_id": "52"}])
)";

// As an example of the double count: if a user has five events in a file and the file is fed twice
// without a reset in between, the trackers hold ten events for that user. The reset takes no
// arguments, so it covers the trackers as a whole and not a single key; context that later
// predictions still need must be indexed again afterwards.
inline constexpr const char* kResetTemporalTrackers = R"(
Resets the temporal trackers. With temporal relationships the model assumes
that data arrives in chronological order, so the trackers must be reset
before data of an earlier period is fed again (for example before training
on the same dataset once more), or its events would be counted twice.

Args:
    None

Returns:
    None
)";

// The argument name matches the `data_source` keyword of the binding. The graph is state kept by
// the model between calls, so nodes indexed here stay until `clear_graph` is called.
inline constexpr const char* kIndexNodes = R"(
Updates the graph on which the model performs graph node classification.

Args:
    data_source (DataSource): Rows with the same node id, neighbours and
        feature columns that the model was configured with.

Returns:
    None
)";

// The counterpart of `kIndexNodes`: after this call the nodes have to be indexed again before
// predictions can draw on them.
inline constexpr const char* kClearGraph = R"(
Clears all graph info that is being tracked by the model.

Returns:
    None
)";

// The decoding error in the note comes from the way back to Python: a C++ string holds raw bytes,
// and pybind11 decodes them as UTF-8 when it builds the Python str. Work that stays on the C++
// side does not meet that step. In the example `argmax` gives a numpy integer, which int() turns
// into a plain Python one.
inline constexpr const char* kClassName = R"(
Returns the target class name associated with an output neuron ID.

Args:
    neuron_id (int): The index of the neuron in the output layer, useful for
        mapping the activations returned by evaluate and predict back to
        class names.

Returns:
    str:
    The class names that corresponds to the given neuron_id.

Example:
    >>> activations = model.predict({"text": "a domestic cat"})
    >>> model.class_name(int(activations.argmax()))

Note:
    A class name that is not valid UTF-8 (the bytes of the training file's
    cell) raises UnicodeDecodeError here, though training, evaluation, save
    and load took it.
)";

// Written line by line, since several lines end in a space.
inline constexpr const char* kSave =
    "\n"
    "Serializes an instance of Paxmodel (PAX) into a file on disk. \n"
    "The serialized PAX includes its current temporal context. The `save` method just saves \n"
    "the model parameters, the `checkpoint` method saves additional information such as \n"
    "the optimizer state to use if training is resumed.\n"
    "\n"
    "Args:\n"
    "    filename (str): The file on disk to serialize this instance of PAX into.\n"
    "\n"
    "Example:\n"
    "    >>> model.save(\"pax_savefile.vorn\")\n"
    "    >>> model.checkpoint(\"pax_savefile.vorn\")\n";

// Adjacent literals are joined into one string, so each line needs its own line break at the end;
// without it two lines of help would run together. The example calls `load` on the class and
// rebinds `model` to the result: loading returns an instance and does not fill an existing one.
inline constexpr const char* kLoad =
    "\n"
    "Loads a serialized instance of a Paxmodel (PAX) model from a \n"
    "file on disk. \n"
    "\n"
    "Args:\n"
    "    filename (str): The file on disk from where to load an instance of PAX.\n"
    "\n"
    "Returns:\n"
    "    Paxmodel:\n"
    "    The loaded instance of PAX\n"
    "\n"
    "Example:\n"
    "    >>> model = vorn.Paxmodel(data_types, target=\"label\")\n"
    "    >>> model = vorn.Paxmodel.load(\"pax_savefile.vorn\")\n";

// The example passes the class as the string "35", since classes are addressed by name here and
// not by neuron id. As with `kEntityEmbedding`, an unseen `target_class` can use up a free class,
// so explaining towards a mistyped name may leave a mark on the model. Quotes inside this ordinary
// literal need a backslash, unlike those in the raw literals above.
inline constexpr const char* kExplain =
    "\n"
    "Identifies the columns that are most responsible for a predicted outcome \n"
    "and provides a brief description of the column's value.\n"
    "\n"
    "If a target is provided, the model will identify the columns that need \n"
    "to change for the model to predict the target class.\n"
    "\n"
    "Args:\n"
    "    input_sample (Dict[str, str]): The sample to explain, from column name\n"
    "        (as in data_types) to the column's value.\n"
    "    target_class (str): Optional. The desired target class; when given, the\n"
    "        model identifies the columns that need to change for it to predict\n"
    "        this class. A class name the model has not met yet takes the next\n"
    "        free class while one is left.\n"
    "\n"
    "Returns:\n"
    "    List[Tuple[str, float]]:\n"
    "    A list of explanations from the input features along with weights representing the \n"
    "    significance of that feature.\n"
    "\n"
    "Example:\n"
    "    >>> model = vorn.Paxmodel(\n"
    "    ...     data_types={\n"
    "    ...         \"user_id\": vorn.types.categorical(),\n"
    "    ...         \"timestamp\": vorn.types.date(),\n"
    "    ...         \"movie_id\": vorn.types.categorical(n_classes=3000),\n"
    "    ...     },\n"
    "    ...     temporal_tracking_relationships={\"user_id\": [\"movie_id\"]},\n"
    "    ...     target=\"movie_id\",\n"
    "    ... )\n"
    "    >>> model.train(FileDataSource(\"watched.csv\"), learning_rate=0.001, epochs=3)\n"
    "    >>> model.explain({\"user_id\": \"A33225\", \"timestamp\": \"2022-02-01\"},\n"
    "    ...               target_class=\"35\")\n";

}  // namespace kestrin::python::paxmodel_docs
