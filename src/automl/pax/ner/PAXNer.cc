/*
 * Tags each token of a sentence with a model, optionally helped by rules, and returns the tags or
 * the entity spans. Training and evaluation read CSV rows through the supervised pipeline, while
 * prediction splits its sentences itself and runs the inference pipeline. Both pipelines and the
 * decoding share one tag tracker, so a tag added later reaches them all. The model needs one
 * output per label of that tracker, which is why adding entities rebuilds the output layer before
 * it registers the tags. A rule's answer for a token replaces the model's.
 */
#include "automl/pax/ner/PAXNer.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "archive/ArchiveTree.h"
#include "automl/pax/InitializationMessage.h"
#include "automl/pax/ModelConstruction.h"
#include "automl/pax/ModelInputFit.h"
#include "automl/pax/ner/NerTags.h"
#include "automl/types/DataTypes.h"
#include "data/TensorConversion.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "data/iterators/CsvIterator.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/casts/CastToArray.h"
#include "data/transformations/text/StringSplitOnWhiteSpace.h"
#include "data/transformations/text/TextTokenizer.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "engine/ActivationFunction.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/metrics/MetricNames.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"
#include "ner/NerUtils.h"
#include "ner/model/TagDecoding.h"
#include "ner/rules/EntityRules.h"
#include "ner/rules/TokenRules.h"
#include "utils/VectorAt.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl::pax {

namespace {

using TokenCandidates = std::vector<std::pair<std::string, float>>;

constexpr char kCsvDelimiter = ',';
constexpr size_t kRowsPerLoad = 1000;
constexpr size_t kShuffleBufferSize = 20000;
constexpr size_t kBatchSize = 2048;
constexpr float kDefaultThreshold = 0.75F;
// A default tag gives way only to a runner-up above this score.
constexpr double kRunnerUpScore = 0.05;
// The literal outside tag that the tags' post-processing writes.
const std::string kOutsideTag = "O";

// The label input is as wide as the output because the loss compares the two entry by entry. Each
// call makes a new model with its own optimizer, so optimizer state of an earlier model is not
// carried over.
vorn::ModelPtr modelOver(const vorn::ComputationPtr& input, const vorn::ComputationPtr& output) {
  const vorn::ComputationPtr labels = vorn::Input::make(output->dim());
  return vorn::Model::make({input}, {output}, {vorn::CategoricalCrossEntropy::make(output, labels)},
                           {}, vorn::AdamFactory::make(0.9, 0.999, 1e-7));
}

std::shared_ptr<vorn::FullyConnected> outputLayer(uint32_t dim, uint32_t input_dim, float sparsity,
                                                  const std::string& activation, bool use_bias) {
  return vorn::FullyConnected::make(dim, input_dim, sparsity, activation,
                                    /*sampling_config=*/nullptr, use_bias,
                                    /*rebuild_hash_tables=*/4, /*reconstruct_hash_functions=*/100);
}

// Builds a separate layer with the same sizes, activation and bias setting, then fills it with the
// pretrained values, so the new backend does not train the layer object of the old one.
std::shared_ptr<vorn::Embedding> copyOfEmbedding(const vorn::Embedding& pretrained) {
  auto embedding = vorn::Embedding::make(pretrained.dim(), pretrained.inputDim(),
                                         vorn::activationFunctionToStr(pretrained.activation()),
                                         pretrained.useBias());
  embedding->embeddings() = pretrained.embeddings();
  embedding->biases() = pretrained.biases();
  return embedding;
}

// The labelled tags by label, the order every post-processing runs in.
std::vector<data::ner::NerTagPtr> labelledTags(const data::ner::utils::TagTracker& tracker) {
  std::vector<std::pair<uint32_t, data::ner::NerTagPtr>> labelled;
  tracker.forEachLabelledTag(
      [&](uint32_t label, const data::ner::NerTagPtr& tag) { labelled.emplace_back(label, tag); });
  // Sorting by label means nothing rests on the order in which the tracker visits its tags.
  std::sort(labelled.begin(), labelled.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<data::ner::NerTagPtr> tags;
  tags.reserve(labelled.size());
  for (auto& [label, tag] : labelled) {
    tags.push_back(std::move(tag));
  }
  return tags;
}

// A name becomes a new tag, while a tag object is used as given. Null is refused here because the
// caller reads the tag's name straight away.
data::ner::NerTagPtr tagOf(const NerEntity& entity) {
  if (const auto* name = std::get_if<std::string>(&entity)) {
    return nerTagFromName(*name);
  }
  const auto& tag = std::get<data::ner::NerTagPtr>(entity);
  if (!tag) {
    throw std::invalid_argument("Cannot add a null tag to the model.");
  }
  return tag;
}

// The result refers into `sample`, so it must not outlive it.
const std::string& textOf(const MapInput& sample, const std::string& column) {
  const auto found = sample.find(column);
  if (found == sample.end()) {
    throw std::invalid_argument("Expected input to contain column '" + column + "'.");
  }
  return found->second;
}

// One sentence's entities: every token whose best tag is not the outside
// tag "O", whatever the default tag is.
std::vector<EntitySpan> entitySpans(const std::vector<TokenCandidates>& tags,
                                    const std::vector<std::pair<size_t, size_t>>& offsets) {
  std::vector<EntitySpan> spans;
  for (size_t token = 0; token < tags.size(); token++) {
    // The front candidate is the best one, since tokenTags returns its list best first. The list
    // must not be empty. Neighbouring tokens of one type are not merged: two "NAME" tokens in a
    // row give two spans.
    const auto& [type, score] = tags[token].front();
    if (type == kOutsideTag) {
      continue;
    }
    spans.push_back(EntitySpan{offsets[token].first, offsets[token].second, score, type});
  }
  return spans;
}

// Without offsets, all candidates of every token are passed on. With offsets, only the best tag of
// a token can become a span, so further candidates asked for through top_k are left out. `single`
// travels with the result to tell one sentence from a batch.
BackendResult toResult(NerPredictions predictions, bool return_offsets, bool single) {
  if (!return_offsets) {
    return TokenTags{std::move(predictions.tags), single};
  }
  EntitySpans spans{{}, single};
  spans.sentences.reserve(predictions.tags.size());
  for (size_t sentence = 0; sentence < predictions.tags.size(); sentence++) {
    spans.sentences.push_back(
        entitySpans(predictions.tags[sentence], predictions.offsets[sentence]));
  }
  return spans;
}

// A loaded inference chain must featurize as prediction does: in training
// mode half of the lines lose their token's own words at random, and no tags
// column is there to be read.
void checkInferenceStep(const data::NerTokenizerUnigram& step) {
  if (!step.processor().forInference() || step.targetColumn()) {
    throw std::runtime_error(
        "Corrupt archive: the NER inference transform featurizes as in training.");
  }
}

}  // namespace

// Finds the NER step by its position, which must match buildTransform: first in the inference
// pipeline, third in the supervised one after the two casts. Returns null when the transform is no
// pipeline, has no steps or holds another kind of step there, and the callers turn that into their
// own errors. A step added before the NER step needs a change here too.
std::shared_ptr<data::NerTokenizerUnigram> getNerTokenizerUnigram(
    const data::TransformationPtr& transform, bool for_inference) {
  const auto pipeline = std::dynamic_pointer_cast<data::Pipeline>(transform);
  if (!pipeline || pipeline->transformations().empty()) {
    return nullptr;
  }
  const auto& steps = pipeline->transformations();
  return std::dynamic_pointer_cast<data::NerTokenizerUnigram>(
      for_inference ? steps.front() : util::vectorAt(steps, 2));
}

PAXNer::PAXNer(const ColumnDataTypes& data_types, const std::shared_ptr<TokenTagsDataType>& target,
               const std::string& target_name, const PAXNer* pretrained, const ArgumentMap& options)
    : _vorn_inputs{data::OutputColumns(kFeaturizedSentenceTokens)},
      _tokens_column(tokensColumn(data_types, target_name)),
      _tags_column(target_name) {
  // With a pretrained backend, the options for sizes, tokenizers and features are not read. The
  // options below for rules and the tag counter still apply.
  const NerModelConfig config = pretrained ? NerModelConfig::fromPretrained(*pretrained)
                                           : NerModelConfig::fromOptions(options);
  const bool ignore_rule_tags = options.get<bool>("ignore_rule_tags", "boolean", true);
  // The rule has to exist before the tags are split, because its entities decide which names get
  // no model output.
  if (options.get<bool>("rules", "boolean", false)) {
    _rule = data::ner::getRuleCollection(builtInRuleEntities());
  }
  auto [model_tags, rule_only] =
      initialNerTags(target->defaultTag(), target->tags(), _rule, ignore_rule_tags);
  std::optional<uint32_t> counter_bins;
  if (options.get<bool>("use_token_tag_counter", "bool", false)) {
    // The number of bins is read only when the counter is switched on; otherwise the tracker gets
    // no value.
    counter_bins = options.get<uint32_t>("token_counter_bins", "uint32_t", 10);
  }
  // The tracker comes before the model, whose output width is its number of labels, and before the
  // pipelines, which both hold this same object.
  _tag_tracker =
      std::make_shared<data::ner::utils::TagTracker>(model_tags, rule_only, counter_bins);
  _model = buildModel(config.input_dim, config.embedding_dim, _tag_tracker->numLabels(),
                      config.pretrained_embedding);
  // The conditional picks the member to assign: the first pass fills the supervised transform, the
  // second the inference one. Both get the same input size and features, so a token is encoded
  // alike in training and prediction.
  for (const bool for_inference : {false, true}) {
    (for_inference ? _inference_transform : _supervised_transform) = buildTransform(
        for_inference, _tags_column, _tokens_column, _tag_tracker, config.input_dim,
        config.dyadic_num_intervals, config.target_tokenizers, config.feature_config);
  }
  printInitialization("Token Classification");
}

std::string PAXNer::tokensColumn(const ColumnDataTypes& data_types,
                                 const std::string& target_name) {
  if (!data_types.contains(target_name)) {
    throw std::invalid_argument("Target column must be specified in the data types.");
  }
  // Works on a copy so that the target can be taken out. With columns "text" and "tags" and target
  // "tags", only "text" is left, and it must be of text type. No other column or more than one is
  // refused.
  ColumnDataTypes inputs = data_types;
  inputs.erase(target_name);
  if (inputs.size() != 1 || !asText(inputs.begin()->second)) {
    throw std::invalid_argument("Token classification models must have a single text input.");
  }
  return inputs.begin()->first;
}

vorn::ModelPtr PAXNer::buildModel(uint32_t input_dim, uint32_t embedding_dim, uint32_t num_labels,
                                  const std::shared_ptr<vorn::Embedding>& pretrained_embedding) {
  const vorn::ComputationPtr input = vorn::Input::make(input_dim);
  // With a pretrained embedding, `embedding_dim` is not used: the copy brings its own size, and
  // the output layer takes its input width from `hidden`.
  const auto embedding = pretrained_embedding
                             ? copyOfEmbedding(*pretrained_embedding)
                             : vorn::Embedding::make(embedding_dim, input_dim, "relu", true);
  const vorn::ComputationPtr hidden = embedding->apply(input);
  const vorn::ComputationPtr output =
      outputLayer(num_labels, hidden->dim(), 1.0, "softmax", true)->apply(hidden);
  return modelOver(input, output);
}

data::TransformationPtr PAXNer::buildTransform(
    bool for_inference, const std::string& tags_column, const std::string& tokens_column,
    const std::shared_ptr<data::ner::utils::TagTracker>& tag_tracker, uint32_t input_dim,
    uint32_t dyadic_num_intervals,
    const std::vector<std::shared_ptr<dataset::TextTokenizer>>& target_tokenizers,
    const std::optional<data::FeatureEnhancementConfig>& feature_config) {
  std::vector<data::TransformationPtr> steps;
  // Training rows come from CSV as plain strings, so both columns are first split at spaces into
  // arrays. Prediction skips this, since predictTags has already split the sentences and there is
  // no tags column.
  if (!for_inference) {
    for (const auto& column : {tokens_column, tags_column}) {
      steps.push_back(
          std::make_shared<data::CastToArray<std::string>>(column, column, ' ', std::nullopt));
    }
  }
  // Writes the features of each token as text into a column of its own. The missing target column
  // is what sets up the step for inference.
  steps.push_back(std::make_shared<data::NerTokenizerUnigram>(
      tokens_column, kFeaturizedSentenceTokens,
      for_inference ? std::nullopt : std::optional<std::string>(tags_column), dyadic_num_intervals,
      target_tokenizers, feature_config, tag_tracker));
  // Replaces the feature text by token ids in the same column. The ids are limited by `input_dim`,
  // which must equal the input size of the model's embedding.
  steps.push_back(std::make_shared<data::TextTokenizer>(
      kFeaturizedSentenceTokens, kFeaturizedSentenceTokens, std::nullopt,
      dataset::NaiveSplitTokenizer::make(' '), dataset::NGramEncoder::make(1), false, input_dim));
  return std::make_shared<data::Pipeline>(std::move(steps));
}

// Labels come from the tags column that the supervised pipeline has converted. A seed is drawn
// from the global generator on each call, even without shuffling, so the number and order of calls
// affect later random draws.
std::shared_ptr<data::Loader> PAXNer::getDataLoader(const DataSourcePtr& data, size_t batch_size,
                                                    bool shuffle) const {
  auto rows = std::make_shared<data::CsvIterator>(data, kCsvDelimiter, kRowsPerLoad);
  return std::make_shared<data::Loader>(
      std::move(rows), _supervised_transform, nullptr, _vorn_inputs,
      std::vector<data::OutputColumns>{data::OutputColumns(_tags_column)}, batch_size, shuffle,
      /*verbose=*/true, kShuffleBufferSize, global_random::nextSeed());
}

BackendResult PAXNer::train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                            const std::vector<std::string>& train_metrics,
                            const DataSourcePtr& val_data,
                            const std::vector<std::string>& val_metrics,
                            const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                            TrainOptions options, const vorn::DistributedCommPtr& comm,
                            const CallOptions&, const vorn::InterruptCheck&) {
  // Named-entity training runs to its end: it checks for no interrupt.
  vorn::Trainer trainer(_model, std::nullopt, /*gradient_update_interval=*/1,
                        /*interrupt_check=*/nullptr);
  // The batch size option applies to the training data only; validation uses the fixed default.
  // The training loader is made first and so takes the first of the two seeds.
  const auto train_loader = getDataLoader(data, options.batch_size.value_or(kBatchSize), true);
  const auto val_loader = val_data ? getDataLoader(val_data, kBatchSize, false) : nullptr;
  // The prefixes keep a metric computed on both data sets apart, such as the same name under
  // "train_" and "val_". A null validation loader means that no validation data was given.
  return trainer.trainWithDataLoader(
      train_loader, epochs, options.max_in_memory_batches, learning_rate,
      vorn::metrics::fromMetricNames(_model, train_metrics, "train_"), val_loader,
      vorn::metrics::fromMetricNames(_model, val_metrics, "val_"), options.steps_per_validation,
      options.sparse_validation, callbacks, /*autotune_rehash_rebuild=*/false, options.verbose,
      options.logging_interval, comm);
}

BackendResult PAXNer::evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                               bool sparse_inference, bool verbose, const CallOptions&,
                               const vorn::InterruptCheck&) {
  vorn::Trainer trainer(_model, std::nullopt, /*gradient_update_interval=*/1,
                        /*interrupt_check=*/nullptr);
  // Evaluation needs labels, so it loads through the supervised pipeline, in file order.
  return trainer.validateWithDataLoader(getDataLoader(data, kBatchSize, false),
                                        vorn::metrics::fromMetricNames(_model, metrics, "val_"),
                                        sparse_inference, verbose);
}

BackendResult PAXNer::predict(const MapInput& sample, bool sparse_inference, bool,
                              std::optional<uint32_t> top_k, const CallOptions& call_options) {
  // Unset options fall back to one tag per token, no unicode handling and a threshold of 0.75. The
  // sentence goes through the same path as a batch of one.
  NerPredictions predictions =
      predictTags({textOf(sample, _tokens_column)}, sparse_inference, top_k.value_or(1),
                  call_options.as_unicode.read().value_or(false),
                  call_options.threshold.read().value_or(kDefaultThreshold));
  return toResult(std::move(predictions), call_options.return_offsets.read().value_or(false), true);
}

BackendResult PAXNer::predictBatch(const MapInputBatch& samples, bool sparse_inference, bool,
                                   std::optional<uint32_t> top_k, const CallOptions& call_options) {
  std::vector<std::string> sentences;
  sentences.reserve(samples.size());
  // All texts are collected before any prediction, so one sample without the tokens column fails
  // the whole batch.
  for (const MapInput& sample : samples) {
    sentences.push_back(textOf(sample, _tokens_column));
  }
  NerPredictions predictions =
      predictTags(sentences, sparse_inference, top_k.value_or(1),
                  call_options.as_unicode.read().value_or(false),
                  call_options.threshold.read().value_or(kDefaultThreshold));
  return toResult(std::move(predictions), call_options.return_offsets.read().value_or(false),
                  false);
}

// Splits the sentences, featurizes their tokens, runs the model and rules, and lets the tags
// post-process each sentence. The result holds one candidate list and one offset pair per token,
// in input order.
NerPredictions PAXNer::predictTags(const std::vector<std::string>& sentences, bool sparse_inference,
                                   uint32_t top_k, bool as_unicode, float threshold) const {
  data::ColumnMap::NamedColumns named;
  named.emplace(_tokens_column, data::ValueColumn<std::string>::make(
                                    std::vector<std::string>(sentences.begin(), sentences.end())));
  // The split also yields a column with the suffix "_offsets", which holds the position of each
  // token and is read below.
  const data::ColumnMap split =
      data::StringSplitOnWhiteSpace(_tokens_column, _tokens_column, as_unicode)
          .applyStateless(data::ColumnMap(std::move(named)));

  NerPredictions predictions;
  const auto offsets = split.getArrayColumn<std::pair<size_t, size_t>>(_tokens_column + "_offsets");
  const auto tokens_column = std::dynamic_pointer_cast<data::ArrayColumnBase<std::string>>(
      split.getColumn(_tokens_column));
  if (!tokens_column) {
    throw std::logic_error("Cannot convert sentences to tokens.");
  }
  std::vector<std::vector<std::string>> tokens(tokens_column->numRows());
  for (size_t sentence = 0; sentence < tokens.size(); sentence++) {
    const auto row = tokens_column->row(sentence);
    tokens[sentence].assign(row.begin(), row.end());
    const auto spans = offsets->row(sentence);
    predictions.offsets.emplace_back(spans.begin(), spans.end());
  }
  predictions.tags.resize(tokens.size());

  // The rows that come out are flat, one per token across all sentences, which is why the loop
  // below has to find the sentence of each row.
  const data::ColumnMap featurized = _inference_transform->applyStateless(split);
  // Rules see the raw tokens, not the features, and give one candidate list per token of every
  // sentence.
  const std::vector<data::ner::SentenceCandidates> rule_tags =
      _rule ? data::ner::applyRuleToTokenLists(*_rule, tokens)
            : std::vector<data::ner::SentenceCandidates>{};

  // Declared outside the batch loop because a sentence may continue in the next batch.
  size_t sentence = 0;
  for (const vorn::TensorList& batch : data::toTensors(featurized, _vorn_inputs, kBatchSize)) {
    const vorn::TensorPtr output = _model->forward(batch, sparse_inference).at(0);
    for (size_t row = 0; row < output->batchSize(); row++) {
      // Moves past sentences that already have all their tags, including those without tokens. For
      // sentences of 2, 0 and 1 tokens, rows 0 and 1 go to the first, and row 2 skips the first
      // two and becomes token 0 of the third.
      while (sentence < tokens.size() &&
             predictions.tags[sentence].size() == tokens[sentence].size()) {
        sentence++;
      }
      if (sentence == tokens.size()) {
        throw std::logic_error("The featurised rows outnumber the tokens.");
      }
      const size_t token = predictions.tags[sentence].size();
      // A non-empty rule answer is taken whole, so neither `top_k` nor `threshold` applies to it.
      // Otherwise the model's scores decide.
      const TokenCandidates* covered = _rule ? &rule_tags[sentence][token] : nullptr;
      predictions.tags[sentence].push_back(
          covered && !covered->empty()
              ? *covered
              : tokenTags(output->getVector(row), tokens[sentence][token], top_k, threshold));
    }
  }

  // Post-processing waits until every token has its tags, because a tag works on the whole
  // sentence and may look at neighbours. The size check comes first so that tags and tokens are
  // known to line up.
  const std::vector<data::ner::NerTagPtr> tags = labelledTags(*_tag_tracker);
  for (size_t s = 0; s < tokens.size(); s++) {
    if (predictions.tags[s].size() != tokens[s].size()) {
      throw std::logic_error("The featurised rows are fewer than the tokens.");
    }
    const std::vector<std::string> cleaned = data::ner::utils::cleanTokens(tokens[s]);
    for (const auto& tag : tags) {
      tag->processTags(predictions.tags[s], cleaned);
    }
  }
  return predictions;
}

// Picks the best tags of one output row, best first. It fetches one candidate more than asked, so
// that `top_k` remain if the default tag is dropped. Suppose `top_k` is 1 and the threshold 0.75:
// scores of 0.60 for the default and 0.30 for "NAME" give "NAME", since 0.60 is under the
// threshold and 0.30 above 0.05. With 0.90 for the default, the default stays and "NAME" is
// removed as the extra one.
TokenCandidates PAXNer::tokenTags(const VornVector& output, const std::string& token,
                                  uint32_t top_k, float threshold) const {
  // In 64 bits: the largest top_k asks for every entry, where top_k + 1 in
  // 32 bits would ask for none.
  const auto k = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{top_k} + 1, output.len));
  TopKActivationsQueue best = output.topKNeurons(k);
  TokenCandidates candidates;
  candidates.reserve(best.size());
  // The queue hands out the lowest score first, so the list is ascending and the best candidate
  // ends up at the back. The steps below rely on this order.
  while (!best.empty()) {
    const auto [activation, label] = best.top();
    best.pop();
    candidates.emplace_back(_tag_tracker->labelToTag(label)->tag(), activation);
  }
  const std::string default_tag = _tag_tracker->labelToTag(0)->tag();
  vorn::NER::forcePunctuationTag(token, candidates, default_tag);
  const size_t n = candidates.size();
  // A single candidate is kept as it is; the removals below would leave the list empty.
  if (n <= 1) {
    return candidates;
  }
  // With fewer candidates than top_k, the best one stands in for the missing
  // position.
  const float runner_up = top_k > 0 ? candidates[std::min<size_t>(top_k - 1, n - 1)].second : 0.0F;
  // These names refer to the last element, so the decision is stored before pop_back can remove
  // it.
  const auto& [best_tag, best_score] = candidates.back();
  const bool drop_default = best_tag == default_tag && threshold > best_score &&
                            static_cast<double>(runner_up) > kRunnerUpScore;
  if (drop_default) {
    candidates.pop_back();
  }
  std::reverse(candidates.begin(), candidates.end());
  // The default stayed, so the extra candidate, now last and the weakest, goes instead.
  if (!drop_default) {
    candidates.pop_back();
  }
  return candidates;
}

// Only the model changes. The tracker and pipelines stay, so the new model must use the same
// labels and token ids.
void PAXNer::setModel(const vorn::ModelPtr& model) {
  utils::setModel(_model, model);
  _model = model;
}

void PAXNer::addNewRule(const std::string& rule_name) {
  // A rule for an entity that is already covered is refused before anything changes.
  if (_rule) {
    const std::vector<std::string> entities = _rule->entities();
    if (std::find(entities.begin(), entities.end(), rule_name) != entities.end()) {
      throw std::logic_error("Entity already present. Cannot add a new rule for the entity " +
                             rule_name);
    }
  }
  // The rule is built before `_rule` is touched, so an exception here leaves the backend as it
  // was.
  data::ner::RulePtr new_rule = data::ner::getRuleForEntity(rule_name);
  if (_rule) {
    _rule->rules.push_back(std::move(new_rule));
  } else {
    _rule = std::make_shared<data::ner::RuleCollection>(std::vector<data::ner::RulePtr>{new_rule});
  }
  // A name the tracker knows keeps its present tag. A new one is added with false, unlike in
  // addNewEntityToModel, because the model gains no output for it here.
  const std::vector<std::string> known = _tag_tracker->tagNames();
  if (std::find(known.begin(), known.end(), rule_name) == known.end()) {
    _tag_tracker->addTag(nerTagFromName(rule_name), false);
  }
}

void PAXNer::addNewEntityToModel(const std::vector<NerEntity>& entities) {
  std::vector<data::ner::NerTagPtr> new_tags;
  new_tags.reserve(entities.size());
  const std::vector<std::string> known = _tag_tracker->tagNames();
  // Starting from the known names, the set catches both a clash with an existing tag and a name
  // given twice in one call. Either throws before the model or tracker changes.
  std::unordered_set<std::string> names(known.begin(), known.end());
  for (const NerEntity& entity : entities) {
    new_tags.push_back(tagOf(entity));
    const std::string name = new_tags.back()->tag();
    if (!names.insert(name).second) {
      throw std::logic_error("Cannot add entity " + name + "to the model. Entity already exists");
    }
  }

  const std::vector<vorn::OpPtr> ops = _model->opExecutionOrder();
  // The ops are expected in the order buildModel creates them: embedding, then output layer.
  const auto old_output = std::dynamic_pointer_cast<vorn::FullyConnected>(util::vectorAt(ops, 1));
  const auto embedding = std::dynamic_pointer_cast<vorn::Embedding>(util::vectorAt(ops, 0));
  if (!embedding || !old_output) {
    throw std::logic_error(
        "Cannot add entities to a model that is not an embedding followed by its output layer.");
  }
  const vorn::ComputationPtr input = vorn::Input::make(embedding->inputDim());
  // The embedding object itself is reused, so what it has learned carries over.
  const vorn::ComputationPtr hidden = embedding->apply(input);
  const auto& old_kernel = *old_output->kernel();
  // The tracker has not been changed yet, so this is the old number of labels plus the new ones: 3
  // labels and 2 entities give 5.
  const uint32_t dim = static_cast<uint32_t>(new_tags.size()) + _tag_tracker->numLabels();
  const auto output =
      outputLayer(dim, hidden->dim(), old_output->sparsity(),
                  vorn::activationFunctionToStr(old_kernel.activation()), old_kernel.useBias());
  // Both layers read the same embedding, so their rows have one length.
  const size_t input_dim = output->inputDim();
  const size_t old_dim = std::min(old_output->dim(), dim);
  // Starts from the new layer's initial values and overwrites the leading rows with the old ones.
  // Weights lie row by row, one row per label: with 3 old labels, 5 in total and 2000 inputs, the
  // first 6000 values are old and the last 4000 stay fresh. Old labels thus keep their positions.
  std::vector<float> weights(output->weightsPtr(), output->weightsPtr() + dim * input_dim);
  std::copy_n(old_output->weightsPtr(), old_dim * input_dim, weights.begin());
  std::vector<float> biases(output->biasesPtr(), output->biasesPtr() + dim);
  std::copy_n(old_output->biasesPtr(), old_dim, biases.begin());
  output->setWeights(weights.data());
  output->setBiases(biases.data());
  _model = modelOver(input, output->apply(hidden));

  // Labels are given out after the new model is in place and in the order of `new_tags`, which
  // belong to the rows behind the old ones.
  for (const auto& tag : new_tags) {
    _tag_tracker->addTag(tag, true);
  }
}

ar::ArchivePtr PAXNer::toArchive(bool with_optimizer) const {
  auto map = ar::Map::make();
  map->set("type", ar::str("pax_ner"));
  map->set("model", _model->toArchive(with_optimizer));
  map->set("supervised_transform", _supervised_transform->toArchive());
  map->set("inference_transform", _inference_transform->toArchive());
  map->set("vorn_inputs", data::outputColumnsToArchive(_vorn_inputs));
  map->set("tokens_column", ar::str(_tokens_column));
  map->set("tags_column", ar::str(_tags_column));
  map->set("tag_tracker", _tag_tracker->toArchive());
  // Only the entity names of the rule are stored, and loading rebuilds the rule from them. Without
  // a rule the key is left out.
  if (_rule) {
    map->set("use_rules_for", ar::vecStr(_rule->entities()));
  }
  return map;
}

std::unique_ptr<PAXNer> PAXNer::fromArchive(const ar::Archive& archive) {
  return std::unique_ptr<PAXNer>(new PAXNer(archive));
}

PAXNer::PAXNer(const ar::Archive& archive)
    : _model(vorn::Model::fromArchive(*archive.get("model"))),
      _supervised_transform(
          data::Transformation::fromArchive(*archive.get("supervised_transform"))),
      _inference_transform(data::Transformation::fromArchive(*archive.get("inference_transform"))),
      _vorn_inputs(data::outputColumnsFromArchive(*archive.get("vorn_inputs"))),
      _tokens_column(archive.getAs<std::string>("tokens_column")),
      _tags_column(archive.getAs<std::string>("tags_column")),
      _tag_tracker(std::make_shared<data::ner::utils::TagTracker>(*archive.get("tag_tracker"))) {
  // A missing key means the backend was saved without rules, so `_rule` stays null.
  if (archive.contains("use_rules_for")) {
    _rule = data::ner::getRuleCollection(archive.getAs<std::vector<std::string>>("use_rules_for"));
  }
  const auto supervised = getNerTokenizerUnigram(_supervised_transform, false);
  if (!supervised) {
    throw std::logic_error("could not extract the supervised transform");
  }
  // Both loaded steps are pointed at the one tracker of this backend. Otherwise a tag added after
  // loading would not reach them.
  supervised->setTagTracker(_tag_tracker);
  const auto inference = getNerTokenizerUnigram(_inference_transform, true);
  if (!inference) {
    throw std::logic_error("could not extract the inference transform");
  }
  checkInferenceStep(*inference);
  inference->setTagTracker(_tag_tracker);
  // Both chains feed the same model, so the inputs each one yields are checked against it at load
  // time, not at the first call.
  for (const auto& chain : {_supervised_transform, _inference_transform}) {
    checkInputsFitModel(chain, _vorn_inputs, *_model);
  }
}

}  // namespace kestrin::automl::pax
